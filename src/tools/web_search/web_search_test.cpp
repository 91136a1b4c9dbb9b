/*
 * Runs the tool end to end against a loopback HTTP server and checks both the results and the
 * requests that arrived. Both search bases point at that one server, so the order in which replies
 * are queued decides which service each stands for. The web settings are global: each test holds a
 * Services object that saves them before point_at changes them and puts them back at the end.
 */
#include "tools/web_search/web_search.hpp"

#include <gtest/gtest.h>

#include "support/fake_http.hpp"
#include "tool/tool.hpp"
#include "tools/web/settings.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace tools::web_search {
namespace {

namespace json = platform::json;
using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

// The search services as loopback fakes: the Instant Answer API and Bing on one server.
struct Services {
  // Copied at construction, so the object must exist before a test changes any setting.
  web::Settings saved = web::settings();
  void point_at(const FakeHttpServer& s) {
    web::settings().duckduckgo_api_base = s.url();
    // This base differs from the server's URL so that search_url, built from it, can be told apart
    // from the address really requested.
    web::settings().duckduckgo_page_base = "https://ddg.example";
    web::settings().bing_base = s.url();
    web::settings().allow_internal_addresses = true;
  }
  ~Services() { web::settings() = saved; }
};

TEST(WebSearch, ArgumentErrorsAndMaxResults) {
  Services svc;
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer s;
    svc.point_at(s);
    json::array many;
    // Twelve hits with distinct titles and URLs: more than the cap of 10, and none lost as a
    // duplicate, so the counts below show the effect of max_results alone.
    for (int i = 0; i < 12; ++i)
      many.push_back(json::object{{"Text", "t" + std::to_string(i)},
                                  {"FirstURL", "https://x.example/" + std::to_string(i)}});
    // The default reply serves every search in the loop below, so nothing has to be queued per
    // case.
    s.set_default(FakeReply::json(200, json::object{{"Results", many}}));
    auto tool = create();
    EXPECT_EQ((co_await tool.call(json::parse(R"({"query":3})"))).message(),
              "Error: 'query' parameter is required");
    EXPECT_EQ((co_await tool.call(json::parse("[1]"))).message(), "Error: 'query' parameter is required");
    EXPECT_EQ((co_await tool.call(json::parse(R"({"query":" \t\n"})"))).message(),
              "Error: 'query' must not be blank");
    struct Case {
      const char* max;
      std::size_t count;
    };
    // Numbers are cut to whole ones and held within 1 to 10: 3.9 gives 3, -2 gives 1, 11 gives 10.
    // A string or null counts as absent and gives 5. 1e300 does not fit an int32, and converting
    // it before clamping would be undefined behaviour.
    for (const Case c :
         {Case{"0", 1}, {"3.9", 3}, {"-2", 1}, {"11", 10}, {"1e300", 10}, {"\"7\"", 5}, {"null", 5}}) {
      auto r = co_await tool.call(json::parse(std::string(R"({"query":"q","max_results":)") + c.max + "}"));
      EXPECT_TRUE(r.ok());
      // Checked with a plain if because ASSERT macros use return, which a coroutine does not
      // allow.
      if (r.ok()) EXPECT_EQ(r.value().results.size(), c.count) << c.max;
    }
    co_await s.stop();
  }());
}

TEST(WebSearch, InstantAnswerAndBingFallback) {
  Services svc;
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer s;
    svc.point_at(s);
    // Each entry covers one rule. The blank Heading makes the URL the title, the bare string is
    // skipped, the repeated r.example/1 is dropped, the nested topic is lifted out of its group,
    // and the URL without a scheme is kept but gets no domain. Four hits remain, ranked 1 to 4.
    s.push(FakeReply::json(200, json::parse(R"({
      "Heading": " ", "AbstractURL": "https://Docs.Example:8080/a", "AbstractText": "Abstract text",
      "Results": [{"Text": "first", "FirstURL": "https://r.example/1"}, "skip me"],
      "RelatedTopics": [{"Text": "dup", "FirstURL": "https://r.example/1"},
                        {"Name": "group", "Topics": [{"Text": "nested", "FirstURL": "https://n.example"}]},
                        {"Text": "no scheme", "FirstURL": "n.example/x"}]})")));
    auto tool = create();
    // The JSON escape stands for one character of two UTF-8 bytes, hence %C3%A9 in the encoded
    // query; the space becomes a plus.
    auto r = co_await tool.call(json::parse(R"({"query":"a b&c/\u00e9","max_results":10})"));
    EXPECT_TRUE(r.ok()) << r.message();
    if (!r.ok()) co_return;
    // Comparing the written text also pins the member order and shows that the domain keeps its
    // port and letter case.
    EXPECT_EQ(
        json::write(r.value().to_json()),
        R"({"query":"a b&c/é","search_url":"https://ddg.example/?q=a+b%26c%2F%C3%A9","answer":"Abstract text","results":[)"
        R"({"title":"https://Docs.Example:8080/a","url":"https://Docs.Example:8080/a","snippet":"Abstract text","source":"duckduckgo","domain":"Docs.Example:8080","rank":1},)"
        R"({"title":"first","url":"https://r.example/1","snippet":"first","source":"duckduckgo","domain":"r.example","rank":2},)"
        R"({"title":"nested","url":"https://n.example","snippet":"nested","source":"duckduckgo","domain":"n.example","rank":3},)"
        R"({"title":"no scheme","url":"n.example/x","snippet":"no scheme","source":"duckduckgo","rank":4}],"source":"duckduckgo-instant-answer"})");
    EXPECT_EQ(s.requests().at(0).target,
              "/?q=a+b%26c%2F%C3%A9&format=json&no_html=1&no_redirect=1&skip_disambig=0");
    EXPECT_EQ(s.requests().at(0).header("User-Agent"), "tarnwick-web-search/1.0");

    // An empty answer falls back to Bing; the site filter keeps the domain and its subdomains.
    s.push(FakeReply::json(200, json::object()));
    // The title is escaped twice: a first decoding turns &amp;lt; into &lt;, a second turns that
    // into <, which gives "T <b>". Of the five links, other.org, the one with port 8443 and the
    // repeated first link are not kept, so two remain.
    std::string rss = "<rss><channel>";
    for (const char* link : {"https://example.com/a", "https://docs.example.com/b", "https://other.org/c",
                             "https://example.com:8443/d", "https://example.com/a"})
      rss += std::string("<item><title>T &amp;lt;b&amp;gt;</title><link>") + link +
             "</link><description> d </description></item>";
    rss += "</channel></rss>";
    s.push(FakeReply::text(200, rss));
    // The site name is matched without regard to case and without its brackets and full stop, yet
    // Bing still receives the query unchanged. No max_results is given, so the limit is 5 and the
    // count of two comes from filtering.
    auto b = co_await tool.call(json::parse(R"({"query":"docs SITE:(Example.COM). now"})"));
    EXPECT_TRUE(b.ok()) << b.message();
    if (b.ok()) {
      EXPECT_EQ(b.value().source, "bing-rss");
      EXPECT_EQ(b.value().search_url, s.url() + "/search?q=docs+SITE%3A%28Example.COM%29.+now");
      EXPECT_EQ(b.value().results.size(), 2u);
    }
    if (b.ok() && b.value().results.size() == 2) {
      EXPECT_EQ(b.value().results[1].url, "https://docs.example.com/b");
      EXPECT_EQ(b.value().results[1].rank, 2);
      EXPECT_EQ(b.value().results[0].title, "T <b>");
    }
    EXPECT_EQ(s.requests().back().target, "/search?q=docs+SITE%3A%28Example.COM%29.+now&format=rss");

    // A failed Instant Answer never falls back.
    std::size_t before = s.requests().size();
    s.push(FakeReply::text(503, "busy"));
    auto f = co_await tool.call(json::parse(R"({"query":"q"})"));
    EXPECT_EQ(f.message(), "Web search failed: Failure(web_search HTTP 503: busy)");
    // Exactly one more request: a second would have been the Bing search.
    EXPECT_EQ(s.requests().size(), before + 1);
    // An empty body with status 200 is not JSON and counts as a failure, not as a search without
    // hits. Only the start of the message is compared, since parser detail follows it.
    s.push(FakeReply::text(200, ""));
    auto bad = co_await tool.call(json::parse(R"({"query":"q"})"));
    EXPECT_EQ(bad.message().rfind("Web search failed: Failure(Invalid web search response: ", 0), 0u)
        << bad.message();
    // A numeric answer is turned into text, and an answer without any hits is enough to avoid the
    // fallback.
    s.push(FakeReply::json(200, json::parse(R"({"Answer": 42})")));
    auto answer = co_await tool.call(json::parse(R"({"query":"q"})"));
    EXPECT_EQ(answer.ok() ? answer.value().answer : std::nullopt, "42");
    co_await s.stop();
  }());
}

TEST(WebSearch, InternalHostsAreRefusedByDefault) {
  Services svc;
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer s;
    svc.point_at(s);
    // Must follow point_at, which switches the setting on.
    web::settings().allow_internal_addresses = false;
    auto r = co_await create().call(json::parse(R"({"query":"q"})"));
    EXPECT_EQ(r.message(),
              "Web search failed: Failure(127.0.0.1 resolves to an internal address (127.0.0.1); web "
              "tools only reach public hosts)");
    // The refusal comes before anything is sent.
    EXPECT_TRUE(s.requests().empty());
    co_await s.stop();
  }());
}

}  // namespace
}  // namespace tools::web_search
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
