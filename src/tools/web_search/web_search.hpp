/*
 * Declares the search tool as free functions over plain values: the perform functions run the
 * searches, the parse functions turn a reply's text into a WebSearchResult, and the rest are
 * helpers. The hit list and the set of seen hits are passed by reference, so one pair has to serve
 * a whole reply for a duplicate in a nested topic list to be noticed.
 */
#pragma once
// The web_search tool: the DuckDuckGo Instant Answer API first, Bing's RSS search when that gives neither an
// answer nor a hit; up to ten ranked, de-duplicated hits.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace tool {
// The declaration is enough to name the return type of create(); code that calls create() needs
// tool/tool.hpp as well.
template <class T>
struct Tool;
}

namespace tools::web_search {

// rank counts from 1 in a finished result. A URL without a scheme, such as n.example/x, has no
// domain, and the JSON then leaves that member out.
struct WebSearchItem {
  std::string title, url, snippet, source;
  std::optional<std::string> domain;
  std::int32_t rank = 0;
  platform::json::value to_json() const;
};

struct WebSearchResult {
  std::string query, search_url;
  std::optional<std::string> answer;
  std::vector<WebSearchItem> results;
  std::string source;
  platform::json::value to_json() const;
};

// The typed tool "web_search".
tool::Tool<WebSearchResult> create();

// The strings are taken by value because a coroutine keeps its parameters in its own frame; a
// reference could dangle after a suspension.
platform::Task<WebSearchResult> perform_web_search(std::string query, std::int32_t max_results);
platform::Task<WebSearchResult> perform_bing_rss_search(std::string query, std::string encoded,
                                                        std::int32_t max_results);
WebSearchResult parse_duckduckgo_result(const std::string& query, const std::string& search_url,
                                        const std::string& text, std::int32_t max_results);
WebSearchResult parse_bing_rss_result(const std::string& query, const std::string& search_url,
                                      const std::string& text, std::size_t limit);
WebSearchResult limit_bing_results_for_query(const std::string& query, WebSearchResult result,
                                             std::int32_t max_results);
std::optional<std::string> site_domain_from_query(const std::string& query);
std::optional<std::string> rss_tag_value(const std::string& item, const std::string& tag);
std::string decode_xml_text(std::string text);
void add_result(std::vector<WebSearchItem>& items, std::set<std::string>& seen,
                const std::optional<std::string>& title, const std::optional<std::string>& url,
                const std::optional<std::string>& snippet, const std::string& source);
void collect_related_topic_items(const platform::json::value& v, std::vector<WebSearchItem>& items,
                                 std::set<std::string>& seen);
std::optional<std::string> json_string_like(const platform::json::value* v);
std::optional<std::string> domain_from_url(const std::string& url);
std::string url_encode_component(const std::string& text);

}  // namespace tools::web_search
