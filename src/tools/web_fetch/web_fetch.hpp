#pragma once
// The web_fetch tool: one GET of an http or https URL, the body turned into plain text (HTML through its
// body element, PDF through the PDF text extraction, anything else as text), cut to max_chars UTF-16 units,
// with status, content type, title and metadata. Redirects are not followed; the whole call is bounded by
// the fetch time limit (45 s by default).

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "platform/http/common.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace tool {
template <class T>
struct Tool;
}

namespace tools::web_fetch {

struct FetchUri {
  std::string scheme, host, path;
};

// The URL-splitting error; its debug form is `InvalidUrl(message="...")`.
struct WebFetchError {
  std::string message;
  std::string to_repr() const;
};

struct WebFetchResult {
  std::string url, final_url, domain;
  std::int32_t status_code = 0;
  std::optional<std::string> content_type, title;
  std::string text;
  bool truncated = false;
  std::string source;
  platform::json::value metadata;
  platform::json::value to_json() const;
};

// The typed tool "web_fetch".
tool::Tool<WebFetchResult> create();

std::variant<FetchUri, WebFetchError> parse_fetch_uri(const std::string& url);
std::optional<std::string> normalized_content_type(const platform::http::Headers& headers);
bool content_type_is_pdf(const std::optional<std::string>& content_type);
std::pair<std::string, bool> truncate_text(const std::string& text, std::int32_t max_chars);
// (text, truncated, note).
platform::Task<std::tuple<std::string, bool, std::string>> extracted_pdf_text(std::string body,
                                                                              std::int32_t max_chars);
platform::Task<WebFetchResult> perform_web_fetch(std::string url, std::int32_t max_chars);

}  // namespace tools::web_fetch
