// Search replies as web_search reads them: the body decoded strictly as UTF-8, then read as the DuckDuckGo
// Instant Answer JSON or as Bing's RSS (the first byte picks one, the second the hit budget; the query is the
// text up to the first line feed). A reply either gives a result or is refused as not UTF-8 or not JSON; the
// hits keep to the budget, are ranked 1, 2, 3, ... without a repeated address, and the result writes as JSON.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "tools/web_search/web_search.hpp"

namespace ws = tools::web_search;

namespace {

void check(const ws::WebSearchResult& r, std::size_t max_results) {
  FUZZ_CHECK(r.results.size() <= max_results);
  std::set<std::string> urls;
  for (std::size_t i = 0; i < r.results.size(); ++i) {
    FUZZ_CHECK(r.results[i].rank == static_cast<std::int32_t>(i + 1));
    FUZZ_CHECK(urls.insert(r.results[i].url).second);
  }
  (void)platform::json::write(r.to_json());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::int32_t max_results = 1 + data[1] % 10;
  std::string_view rest = fuzz::text_of(data + 2, size - 2);
  std::size_t nl = rest.find('\n');
  std::string query = platform::utf::decode_lossy(rest.substr(0, nl));
  std::string_view bytes = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  std::string text;
  try {
    text = platform::utf::decode_strict(bytes);
  } catch (const platform::utf::Utf8Error&) {
    return 0;
  }
  if (data[0] % 2 == 0) {
    try {
      check(ws::parse_duckduckgo_result(query, "https://duckduckgo.com/?q=x", text, max_results),
            static_cast<std::size_t>(max_results));
    } catch (const platform::Failure& e) {
      FUZZ_CHECK(e.text().find("Invalid web search response: ") != std::string::npos);
    }
  } else {
    auto all = ws::parse_bing_rss_result(query, "https://www.bing.com/search?q=x", text, 50);
    FUZZ_CHECK(all.results.size() <= 50);
    check(ws::limit_bing_results_for_query(query, std::move(all), max_results),
          static_cast<std::size_t>(max_results));
  }
  return 0;
}
