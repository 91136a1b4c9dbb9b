/*
 * Searches the web for a query and returns ranked links, with a direct answer when the service
 * gives one. The DuckDuckGo instant-answer API is asked first; if its reply holds neither a link
 * nor an answer, the Bing RSS feed is read instead and filtered by a "site:" term in the query.
 * Both parsers put their links through one function that trims, drops repeats and numbers them,
 * with a set of seen URLs that lasts for one parse. Errors are thrown up to the tool handler,
 * which turns them into error results.
 */
#include "tools/web_search/web_search.hpp"

#include <cmath>
#include <string_view>
#include <tuple>

#include "internal/httpx/uri.hpp"
#include "internal/jsonx/record.hpp"
#include "platform/text/utf.hpp"
#include "tool/tool.hpp"
#include "tools/arguments/arguments.hpp"
#include "tools/web/arguments.hpp"
#include "tools/web/get.hpp"
#include "tools/web/settings.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

// The results' JSON forms: members in write order.
namespace internal::jsonx {

JSONX_RECORD_FORM(tools::web_search::WebSearchItem, field("title", &R::title), field("url", &R::url),
                  field("snippet", &R::snippet), field("source", &R::source), field("domain", &R::domain),
                  field("rank", &R::rank));

JSONX_RECORD_FORM(tools::web_search::WebSearchResult, field("query", &R::query),
                  field("search_url", &R::search_url), field("answer", &R::answer),
                  field("results", &R::results), field("source", &R::source));

}  // namespace internal::jsonx

namespace tools::web_search {

namespace json = platform::json;
using platform::Task;

namespace {

// Takes the first text that is not blank, so the order of the list is the order of preference.
std::optional<std::string> first_present(std::initializer_list<std::optional<std::string>> texts) {
  for (const auto& t : texts)
    if (t && !platform::utf::trimmed(*t).empty()) return t;
  return std::nullopt;
}

// The parameters are references, so callers must await the call in the statement that makes it;
// temporaries such as the joined path live until that statement ends.
Task<std::string> fetch_text(const std::string& base, const std::string& path, const std::string& accept,
                             const char* failure_prefix) {
  auto answer = co_await web::get_public(
      base, path, {{"Accept", accept}, {"Connection", "close"}, {"User-Agent", "tarnwick-web-search/1.0"}},
      failure_prefix);
  co_return platform::utf::decode_strict(answer.body);
}

}  // namespace

JSONX_RECORD_WRITERS(WebSearchItem, WebSearchResult)

std::string url_encode_component(const std::string& text) {
  // In a query string a plus sign stands for a space, so "a b" is sent as "a+b".
  return internal::httpx::percent_encode(text, /*space_as_plus=*/true);
}

std::optional<std::string> domain_from_url(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string rest = url.substr(sep + 3);
  std::string host = platform::utf::trimmed(rest.substr(0, rest.find('/')));
  if (host.empty()) return std::nullopt;
  return host;
}

// Accepts a null pointer, so a member lookup can be passed in directly. Numbers and booleans
// become text; null, arrays and objects count as absent.
std::optional<std::string> json_string_like(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return platform::utf::trimmed(std::string(v->get_string()));
  if (json::is_number(*v)) return json::format_number(json::as_double(*v));
  if (v->is_bool()) return std::string(v->get_bool() ? "true" : "false");
  return std::nullopt;
}

// Adds one link to the list. The caller must pass the same list and set throughout a parse, since
// the rank comes from the list's length and repeats are found through the set.
void add_result(std::vector<WebSearchItem>& items, std::set<std::string>& seen,
                const std::optional<std::string>& title, const std::optional<std::string>& url,
                const std::optional<std::string>& snippet, const std::string& source) {
  std::string t = platform::utf::trimmed(title.value_or("")), u = platform::utf::trimmed(url.value_or("")),
              s = platform::utf::trimmed(snippet.value_or(""));
  // The trimmed URL is the key: an entry without one is dropped, and for repeats the first entry
  // wins.
  if (u.empty() || seen.count(u)) return;
  seen.insert(u);
  // A link without a title shows its URL instead.
  if (t.empty()) t = u;
  // The rank is worked out before the item is added, so the first one gets 1.
  items.push_back({t, u, s, source, domain_from_url(u), static_cast<std::int32_t>(items.size() + 1)});
}

// Walks topics of any nesting depth in document order. An object may be a link, a named group with
// its own "Topics" list, or both, and then its own link comes first. It knows no limit, so the
// caller has to cut the list.
void collect_related_topic_items(const json::value& v, std::vector<WebSearchItem>& items,
                                 std::set<std::string>& seen) {
  if (v.is_object()) {
    if (arguments::member(v, "FirstURL"))
      add_result(items, seen, json_string_like(arguments::member(v, "Text")),
                 json_string_like(arguments::member(v, "FirstURL")),
                 json_string_like(arguments::member(v, "Text")), "duckduckgo");
    if (const auto* topics = arguments::member(v, "Topics"))
      collect_related_topic_items(*topics, items, seen);
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) collect_related_topic_items(e, items, seen);
  }
}

WebSearchResult parse_duckduckgo_result(const std::string& query, const std::string& search_url,
                                        const std::string& text, std::int32_t max_results) {
  json::value v;
  try {
    v = json::parse(text);
  } catch (const json::ParseError& e) {
    // Wrapped so that the error text says which reply could not be read.
    throw platform::Failure("Invalid web search response: " + e.text());
  }
  WebSearchResult r{query, search_url, std::nullopt, {}, "duckduckgo-instant-answer"};
  // Valid JSON that is not an object gives an empty result, which sends the caller on to the
  // fallback search.
  if (!v.is_object()) return r;
  r.answer = first_present({json_string_like(arguments::member(v, "AbstractText")),
                            json_string_like(arguments::member(v, "Answer")),
                            json_string_like(arguments::member(v, "Definition"))});
  std::vector<WebSearchItem> items;
  // One set serves the abstract, the results and the related topics, so a URL found in several of
  // them is listed once, at its earliest place.
  std::set<std::string> seen;
  // The abstract's source goes in first and so takes rank 1 when it has a URL.
  add_result(items, seen, json_string_like(arguments::member(v, "Heading")),
             json_string_like(arguments::member(v, "AbstractURL")),
             json_string_like(arguments::member(v, "AbstractText")), "duckduckgo");
  // The limit must not be negative, since the conversion would turn it into a huge count. The tool
  // handler passes 1 to 10.
  const std::size_t max = static_cast<std::size_t>(max_results);
  if (const auto* results = arguments::member(v, "Results"); results && results->is_array()) {
    for (const auto& e : results->get_array()) {
      // Checked against the list's length and not the entries read, so dropped repeats do not use
      // up the limit.
      if (items.size() >= max) break;
      if (!e.is_object()) continue;
      add_result(items, seen, json_string_like(arguments::member(e, "Text")),
                 json_string_like(arguments::member(e, "FirstURL")),
                 json_string_like(arguments::member(e, "Text")), "duckduckgo");
    }
  }
  if (items.size() < max)
    if (const auto* related = arguments::member(v, "RelatedTopics"))
      collect_related_topic_items(*related, items, seen);
  // The related topics can overshoot the limit. Cutting at the tail leaves the remaining ranks
  // correct.
  if (items.size() > max) items.resize(max);
  r.results = std::move(items);
  return r;
}

std::string decode_xml_text(std::string text) {
  auto replace_all = [&](const std::string& from, const std::string& to) {
    // Each name gets one pass that copies into a new string. The position moves past every match,
    // so text just put in is not searched again in that pass, and the part after the last match is
    // added at the end.
    std::string out;
    std::size_t pos = 0;
    while (true) {
      auto hit = text.find(from, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos);
      out += to;
      pos = hit + from.size();
    }
    out.append(text, pos);
    text = std::move(out);
  };
  replace_all("&amp;", "&");
  replace_all("&lt;", "<");
  replace_all("&gt;", ">");
  replace_all("&quot;", "\"");
  replace_all("&#39;", "'");
  return platform::utf::trimmed(text);
}

// Finds the first element with exactly this opening tag; one with attributes does not match. A
// missing tag on either side gives no value.
std::optional<std::string> rss_tag_value(const std::string& item, const std::string& tag) {
  auto open = item.find("<" + tag + ">");
  if (open == std::string::npos) return std::nullopt;
  // The two extra characters are the angle brackets: for "title" the value starts 7 characters
  // after the tag opens.
  auto start = open + tag.size() + 2;
  auto close = item.find("</" + tag + ">", start);
  if (close == std::string::npos) return std::nullopt;
  return decode_xml_text(item.substr(start, close - start));
}

// Reads the feed by text search and not with an XML parser. The feed gives no direct answer, so
// that field stays empty.
WebSearchResult parse_bing_rss_result(const std::string& query, const std::string& search_url,
                                      const std::string& text, std::size_t limit) {
  WebSearchResult r{query, search_url, std::nullopt, {}, "bing-rss"};
  std::set<std::string> seen;
  std::size_t pos = 0;
  while (r.results.size() < limit) {
    auto open = text.find("<item>", pos);
    if (open == std::string::npos) break;
    auto close = text.find("</item>", open);
    // An item without its closing tag ends the loop; those read before it are kept.
    if (close == std::string::npos) break;
    // Six is the length of "<item>", taken off both the start and the count.
    std::string item = text.substr(open + 6, close - open - 6);
    add_result(r.results, seen, rss_tag_value(item, "title"), rss_tag_value(item, "link"),
               rss_tag_value(item, "description"), "bing-rss");
    // Moves past "</item>", seven characters, even when the entry was dropped, so the loop
    // advances on every round.
    pos = close + 7;
  }
  return r;
}

// Finds the host named by the first "site:" term, with quotes, brackets and punctuation taken off
// its ends. For "cats site:(Example.com)." the word is "(Example.com).", which loses its outer
// signs and is lowered to "example.com".
std::optional<std::string> site_domain_from_query(const std::string& query) {
  std::string lower = query;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto at = lower.find("site:");
  if (at == std::string::npos) return std::nullopt;
  // The position was found in the lowered copy; it fits the query too because lowering changes no
  // lengths.
  std::string rest = query.substr(at + 5);
  std::size_t a = 0;
  while (a < rest.size() && platform::utf::is_blank_char(rest[a])) ++a;
  rest = rest.substr(a);
  rest = rest.substr(0, rest.find(' '));
  const std::string strip = "\"'()[]{}.,;";
  std::size_t b = 0, e = rest.size();
  while (b < e && strip.find(rest[b]) != std::string::npos) ++b;
  while (e > b && strip.find(rest[e - 1]) != std::string::npos) --e;
  rest = rest.substr(b, e - b);
  for (char& c : rest)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A term with nothing usable after it means no filter, not a filter that matches nothing.
  if (platform::utf::trimmed(rest).empty()) return std::nullopt;
  return rest;
}

// Applies the "site:" filter first and the limit second, so links from other hosts do not use up
// places.
WebSearchResult limit_bing_results_for_query(const std::string& query, WebSearchResult result,
                                             std::int32_t max_results) {
  auto site = site_domain_from_query(query);
  std::vector<WebSearchItem> kept;
  for (auto& item : result.results) {
    if (site) {
      if (!item.domain) continue;
      const std::string& d = *item.domain;
      // Accepts the host itself or a subdomain. The leading dot matters: for "example.com",
      // "docs.example.com" matches and "notexample.com" does not. The length test comes first
      // because the subtraction after it would wrap around on a shorter domain.
      bool match =
          d == *site || (d.size() > site->size() + 1 &&
                         d.compare(d.size() - site->size() - 1, std::string::npos, "." + *site) == 0);
      if (!match) continue;
    }
    if (kept.size() >= static_cast<std::size_t>(max_results)) break;
    // The parser's ranks have gaps once items are filtered out, so they are numbered again from 1.
    item.rank = static_cast<std::int32_t>(kept.size() + 1);
    kept.push_back(std::move(item));
  }
  result.results = std::move(kept);
  return result;
}

Task<WebSearchResult> perform_bing_rss_search(std::string query, std::string encoded,
                                              std::int32_t max_results) {
  // The settings object is static, so this reference holds across the wait.
  const auto& s = web::settings();
  // The reported address is the ordinary results page; the request below adds the feed format to
  // it.
  std::string search_url = s.bing_base + "/search?q=" + encoded;
  std::string text =
      co_await fetch_text(s.bing_base, "/search?q=" + encoded + "&format=rss",
                          "application/rss+xml,application/xml,text/xml", "web_search fallback HTTP ");
  // Up to 50 links are parsed, well above the tool's limit of 10, so that the site filter has
  // enough to choose from.
  co_return limit_bing_results_for_query(query, parse_bing_rss_result(query, search_url, text, 50),
                                         max_results);
}

Task<WebSearchResult> perform_web_search(std::string query, std::int32_t max_results) {
  const auto& s = web::settings();
  std::string encoded = url_encode_component(query);
  // This is the page a person would open. The request itself goes to the separate API base.
  std::string search_url = s.duckduckgo_page_base + "/?q=" + encoded;
  std::string text = co_await fetch_text(
      s.duckduckgo_api_base, "/?q=" + encoded + "&format=json&no_html=1&no_redirect=1&skip_disambig=0",
      "application/json", "web_search HTTP ");
  WebSearchResult r = parse_duckduckgo_result(query, search_url, text, max_results);
  // An answer without links is enough to skip the fallback; the result then has an empty list.
  if (r.results.empty() && !r.answer) co_return co_await perform_bing_rss_search(query, encoded, max_results);
  co_return r;
}

// The handler stops at argument errors before any request, and reports later failures with the
// "Web search failed: " prefix.
tool::Tool<WebSearchResult> create() {
  json::object schema =
      web::text_and_count_schema("query", "Search query to run on the public web", "max_results",
                                 "Maximum number of results to return", 1, 10);
  using Result = tool::ToolResult<WebSearchResult>;
  return tool::Tool<WebSearchResult>::create(
      "Search the public web for background facts and source leads. Use this when local files are "
      "insufficient "
      "and you need public context.",
      "web_search", std::move(schema), [](json::value args) -> Task<Result> {
        auto argument = web::required_text(args, "query");
        if (argument.error) co_return Result::error(*argument.error);
        std::string query = std::move(argument.text);
        std::int32_t max_results = 5;
        if (const json::value* m = arguments::member(args, "max_results"); m && json::is_number(*m)) {
          double d = json::as_double(*m);
          // NaN compares false with everything and would slip through both range tests, so it is
          // replaced by 1 first.
          double t = std::isnan(d) ? 1 : std::trunc(d);
          // Limited while still a double, so the cast is in range: 2.9 gives 2, 0 gives 1 and 99
          // gives 10.
          max_results = t < 1 ? 1 : t > 10 ? 10 : static_cast<std::int32_t>(t);
        }
        std::string failure;
        try {
          co_return Result(co_await perform_web_search(query, max_results));
        } catch (const std::exception& e) {
          // Lets a cancellation go on up instead of turning it into an error result.
          tool::rethrow_if_cancelled();
          failure = platform::error_text(e);
        }
        co_return Result::error("Web search failed: " + failure);
      });
}

}  // namespace tools::web_search
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
