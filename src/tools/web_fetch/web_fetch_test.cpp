/*
 * Runs the fetch tool from JSON arguments to result or error text, mostly against a fake HTTP
 * server on the loopback address. Since the tool refuses such addresses by default, tests that
 * need the server first switch the shared settings, and each test that changes them puts them back
 * at its end. Other tests keep the default to check that internal hosts are refused, and the last
 * one calls the small text and header helpers directly. Work that awaits runs inside block_on,
 * with the server stopped before the block ends.
 */
#include "tools/web_fetch/web_fetch.hpp"

#include <gtest/gtest.h>

#include "support/fake_http.hpp"
#include "support/pdf.hpp"
#include "tool/tool.hpp"
#include "tools/test_support.hpp"
#include "tools/web/settings.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace tools::web_fetch {
namespace {

namespace json = platform::json;
using platform::Task;
using testing::result_or_message;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

// Allows loopback addresses for one test. The member copy is taken before the constructor body
// changes the flag, and the destructor restores the whole object, so limits that a test changes
// later are undone too, even when it leaves early.
struct Loopback {
  web::Settings saved = web::settings();
  Loopback() { web::settings().allow_internal_addresses = true; }
  ~Loopback() { web::settings() = saved; }
};

// Replaces the reply's whole header list, so the given type is the one content type sent.
FakeReply typed(int status, std::string type, std::string body) {
  FakeReply r = FakeReply::text(status, std::move(body));
  r.headers = {{"Content-Type", std::move(type)}};
  return r;
}

// One tool serves three kinds of body. The HTML case compares the complete JSON, which also fixes
// the order of its members.
TEST(WebFetch, ResultsForHtmlTextAndPdf) {
  Loopback lb;
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer s;
    s.push_for(
        "/page",
        typed(200, "text/html; charset=utf-8",
              "<html><head><title>T</title></head><body><p>Hello</p><p>world &amp; all</p></body></html>"));
    s.push_for("/plain", typed(200, "text/plain; charset=utf-8", "  word  "));
    // The odd letter case of the type checks that PDF detection ignores case.
    s.push_for("/doc", typed(200, "Application/PDF", testsupport::make_pdf({"Hello PDF world"})));
    auto tool = create();
    // The URL has a blank on either side, yet the expected result shows it without them: the
    // argument is trimmed before the fetch.
    auto html = co_await tool.call(json::parse("{\"url\":\" " + s.url() + "/page \"}"));
    EXPECT_TRUE(html.ok()) << html.message();
    // The check above does not stop the test, so this guard keeps value() from being called on an
    // error.
    if (html.ok())
      EXPECT_EQ(
          json::write(html.value().to_json()),
          R"({"url":")" + s.url() + R"(/page","final_url":")" + s.url() + R"(/page","domain":"127.0.0.1:)" +
              std::to_string(s.port()) +
              R"(","status_code":200,"content_type":"text/html; charset=utf-8","title":"T","text":"Hello world & all","truncated":false,"source":"http-fetch","metadata":{"scheme":"http","host":"127.0.0.1:)" +
              std::to_string(s.port()) +
              R"(","path":"/page","extracted_as_html":true,"extracted_as_pdf":false}})");
    auto plain = co_await tool.call(json::parse("{\"url\":\"" + s.url() + "/plain\"}"));
    EXPECT_TRUE(plain.ok() && plain.value().text == "word" && !plain.value().title);
    // 150 is below the smallest limit and is raised to 200, which still leaves room for the page's
    // text.
    auto pdf = co_await tool.call(json::parse("{\"url\":\"" + s.url() + "/doc\",\"max_chars\":150}"));
    EXPECT_TRUE(pdf.ok()) << pdf.message();
    if (pdf.ok()) {
      EXPECT_EQ(pdf.value().text.rfind("Hello PDF world", 0), 0u);  // pdftotext ends pages with a form feed
      EXPECT_EQ(pdf.value().source, "http-fetch-pdf");
      EXPECT_EQ(json::write(pdf.value().metadata.at("extraction_note")), "\"Extracted text with pdftotext\"");
      EXPECT_EQ(pdf.value().metadata.at("extracted_as_pdf"), true);
    }
    EXPECT_EQ(s.requests().at(0).header("User-Agent").value_or("").find("TarnwickWebFetch/1.0") !=
                  std::string::npos,
              true);
    co_await s.stop();
  }());
}

// These calls fail before any request goes out, so no server is needed. Argument errors come back
// bare, while URL errors carry the "Web fetch failed: " prefix because they are thrown inside the
// fetch.
TEST(WebFetch, ArgumentAndUrlErrors) {
  Loopback lb;
  auto tool = create();
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
      {R"({"url":1})", "Error: 'url' parameter is required"},
      {R"([])", "Error: 'url' parameter is required"},
      {R"({"url":"  "})", "Error: 'url' must not be blank"},
      {R"({"url":"example.com/x"})",
       R"(Web fetch failed: Failure(InvalidUrl(message="URL must include a scheme")))"},
      {R"({"url":"http:///x"})",
       R"(Web fetch failed: Failure(InvalidUrl(message="URL host must not be blank")))"},
      {R"({"url":"://h/x"})",
       R"(Web fetch failed: Failure(InvalidUrl(message="URL scheme must not be blank")))"},
      {R"({"url":"ftp://h/x"})", "Web fetch failed: UnsupportedProtocol(ftp)"},
      {R"({"url":"HTTP://h/x"})", "Web fetch failed: UnsupportedProtocol(HTTP)"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_or_message(tool, c.args), c.message) << c.args;
}

TEST(WebFetch, StatusesLimitsAndTimeOut) {
  Loopback lb;
  // A short limit keeps the hanging reply from slowing the test.
  web::settings().fetch_timeout_ms = 300;
  // Small enough to refuse the 5000-byte body, yet large enough for the 601-byte one used for the
  // cut.
  web::settings().max_body_bytes = 1000;
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer s;
    s.push_for("/missing", FakeReply::text(404, "not here"));
    FakeReply moved = FakeReply::text(301, "");
    // The Location target has no reply of its own; the test expects the 301 itself to be reported.
    moved.headers = {{"Location", "/elsewhere"}};
    s.push_for("/moved", moved);
    s.push_for("/big", FakeReply::text(200, std::string(5000, 'x')));
    s.push_for("/slow", FakeReply::hang());
    s.push_for("/long", typed(200, "text/plain", std::string(300, 'a') + " " + std::string(300, 'b')));
    auto tool = create();
    // Gives the result's JSON on success and the message on failure, so an unexpected success
    // shows up in the comparison.
    auto msg = [&](std::string path, std::string extra = "") -> Task<std::string> {
      auto r = co_await tool.call(json::parse("{\"url\":\"" + s.url() + path + "\"" + extra + "}"));
      co_return r.ok() ? json::write(r.value().to_json()) : r.message();
    };
    EXPECT_EQ(co_await msg("/missing"), "Web fetch failed: Failure(web_fetch HTTP 404: not here)");
    EXPECT_EQ((co_await msg("/moved")).rfind("Web fetch failed: Failure(web_fetch HTTP 301: ", 0), 0u);
    std::string big = co_await msg("/big");
    EXPECT_EQ(big.rfind("Web fetch failed: ", 0), 0u);
    EXPECT_NE(big.find("1000"), std::string::npos) << big;  // the body limit is named
    EXPECT_EQ(co_await msg("/slow"), "Web fetch failed: Failure(web_fetch timed out after 300 ms)");
    // The short limit has done its work; the normal one keeps a slow machine from failing the next
    // fetch.
    web::settings().fetch_timeout_ms = 45000;
    // 301.7 becomes 301, which takes the 300 letters and the space after them. Trimming removes
    // that space, so 300 letters remain and the truncated flag is set.
    auto cut = co_await tool.call(json::parse("{\"url\":\"" + s.url() + "/long\",\"max_chars\":301.7}"));
    EXPECT_TRUE(cut.ok() && cut.value().truncated && cut.value().text == std::string(300, 'a'));
    co_await s.stop();
  }());
}

TEST(WebFetch, InternalHostsAreRefusedByDefault) {
  // Saved by hand, since Loopback would turn on the very flag this test needs off.
  web::Settings saved = web::settings();
  web::settings().allow_internal_addresses = false;
  auto tool = create();
  // Covers an address literal with a port, a name that has to be resolved, a link-local address
  // and a bracketed IPv6 literal.
  for (const char* url :
       {"http://127.0.0.1:9/x", "http://localhost/x", "http://169.254.169.254/latest", "http://[::1]:80/"}) {
    std::string m = result_or_message(tool, std::string("{\"url\":\"") + url + "\"}");
    EXPECT_NE(m.find("resolves to an internal address"), std::string::npos) << url << ": " << m;
  }
  // User information is no part of a URL the client accepts.
  EXPECT_EQ(result_or_message(tool, R"({"url":"http://user@10.0.0.1/"})"),
            "Web fetch failed: invalid URL: http://user@10.0.0.1");
  web::settings() = saved;
}

// A fragment that hides the real host from a hand-written splitter: the tool judges the host the client
// connects to, and the loopback server never sees a request.
TEST(WebFetch, AuthorityTricksReachNoInternalServer) {
  web::Settings saved = web::settings();
  web::settings().allow_internal_addresses = false;
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer s;
    // If a request did get through, this body would make the call succeed and the comparison below
    // fail.
    s.set_default(FakeReply::text(200, "secret"));
    std::string port = std::to_string(s.port());
    auto tool = create();
    for (const std::string& url :
         {"http://127.0.0.1:" + port + "#@8.8.8.8/", "http://127.0.0.1:" + port + "#@8.8.8.8"}) {
      auto r = co_await tool.call(json::parse("{\"url\":\"" + url + "\"}"));
      EXPECT_EQ(r.ok() ? "fetched" : r.message(),
                "Web fetch failed: Failure(127.0.0.1 resolves to an internal address (127.0.0.1); web tools "
                "only reach public hosts)")
          << url;
    }
    // The error text alone would not show that no request was sent before the refusal.
    EXPECT_TRUE(s.requests().empty());
    co_await s.stop();
  }());
  web::settings() = saved;
}

TEST(WebFetch, TruncationCountsUtf16Units) {
  EXPECT_EQ(truncate_text("abc", 3), (std::pair<std::string, bool>{"abc", false}));
  EXPECT_EQ(truncate_text("ab  cd", 4), (std::pair<std::string, bool>{"ab", true}));
  // The emoji takes two units, so the text has three and a limit of 2 falls inside the pair: the
  // whole emoji goes and "a" stays.
  EXPECT_EQ(truncate_text("a\xF0\x9F\x98\x80", 2), (std::pair<std::string, bool>{"a", true}));
  // A limit below one gives empty text, flagged as truncated because there was something to lose.
  EXPECT_EQ(truncate_text("x", 0), (std::pair<std::string, bool>{"", true}));
  EXPECT_TRUE(content_type_is_pdf("APPLICATION/pdf; x=y"));
  EXPECT_FALSE(content_type_is_pdf(std::nullopt));
  EXPECT_EQ(normalized_content_type({{"Content-Type", "  "}}), std::nullopt);
}

}  // namespace
}  // namespace tools::web_fetch
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
