/*
 * Turns fetched HTML into plain text by scanning characters, without building a document tree. The
 * content type picks the route: HTML is cut to its body element and then stripped of tags, with
 * entities decoded on the way, while the title is looked up separately in the whole page. Tag
 * searches run on a lowercased copy whose offsets are applied to the original, so lowering must
 * keep byte positions.
 */
#include "tools/web_fetch/html.hpp"

#include "internal/text/text.hpp"
#include "platform/text/utf.hpp"

namespace tools::web_fetch {

std::optional<std::string> decode_html_entity(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "#39") return "'";
  if (name == "nbsp") return " ";
  return std::nullopt;
}

std::string html_body_text(const std::string& html) {
  std::string lower = internal::text::ascii_lower(html);
  auto open = lower.find("<body");
  if (open == std::string::npos) return html;
  auto gt = lower.find('>', open);
  if (gt == std::string::npos) return html;
  auto start = gt + 1;
  auto end = lower.find("</body>", start);
  // A body with no closing tag runs to the end of the page.
  return html.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string strip_html_tags(const std::string& html) {
  std::string out;
  out.reserve(html.size());
  // "space" means the output needs no further word break; starting true drops leading blanks.
  bool in_tag = false, space = true;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (in_tag) {
      if (c == '>') in_tag = false;
      continue;
    }
    if (platform::utf::is_blank_char(c)) {
      if (!space) {
        out += ' ';
        space = true;
      }
    } else if (c == '<') {
      if (!space) out += ' ';
      in_tag = space = true;
    } else if (c == '&') {
      // Known names have at most four characters, so the next ";" decides only when it comes within five
      // characters: looking no further keeps the pass linear and gives the same result.
      std::size_t semi = std::string_view(html).substr(i + 1, 5).find(';');
      std::optional<std::string> decoded;
      if (semi != std::string_view::npos) {
        semi += i + 1;
        decoded = decode_html_entity(std::string_view(html).substr(i + 1, semi - i - 1));
      }
      if (decoded) {
        out += *decoded;
        // In "a &nbsp; b" the first blank and the entity each add a space and the last blank is
        // dropped, giving two spaces.
        space = *decoded == " ";
        // The loop's own step then passes the semicolon, so decoded text is not scanned again:
        // "&amp;lt;" ends as "&lt;".
        i = semi;
      } else {
        out += '&';
        space = false;
      }
    } else {
      out += c;
      space = false;
    }
  }
  return platform::utf::trimmed(out);
}

std::optional<std::string> html_title(const std::string& html) {
  std::string lower = internal::text::ascii_lower(html);
  auto open = lower.find("<title>");
  if (open == std::string::npos) return std::nullopt;
  // Seven is the length of "<title>"; entities inside the title stay as written.
  auto start = open + 7;
  auto close = lower.find("</title>", start);
  if (close == std::string::npos) return std::nullopt;
  std::string t = platform::utf::trimmed(std::string_view(html).substr(start, close - start));
  if (t.empty()) return std::nullopt;
  return t;
}

std::pair<std::string, std::optional<std::string>> extracted_fetch_text(
    const std::string& body, const std::optional<std::string>& content_type) {
  if (content_type && internal::text::ascii_lower(*content_type).find("html") != std::string::npos)
    return {strip_html_tags(html_body_text(body)), html_title(body)};
  return {platform::utf::trimmed(body), std::nullopt};
}

}  // namespace tools::web_fetch
