#pragma once
// Plain text out of a fetched body: for HTML (by content type) the body element with every tag replaced by
// a word break, a few entities decoded and white space collapsed to single spaces; other bodies trimmed.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tools::web_fetch {

std::pair<std::string, std::optional<std::string>> extracted_fetch_text(
    const std::string& body, const std::optional<std::string>& content_type);
std::string html_body_text(const std::string& html);
// One pass, linear in the text's length.
std::string strip_html_tags(const std::string& html);
std::optional<std::string> html_title(const std::string& html);
std::optional<std::string> decode_html_entity(std::string_view name);

}  // namespace tools::web_fetch
