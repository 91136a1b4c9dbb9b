/*
 * Splits a Markdown text at its first two delimiter lines and reads the front matter as an object.
 * parse takes both parts from the tokenizer and passes the front matter to read_first_document.
 * Between those steps lines are only views into the caller's text, until join copies them into
 * strings.
 */
#include "internal/yamd/yamd.hpp"

#include <vector>

namespace internal::yamd {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_delimiter(std::string_view line) {
  constexpr std::string_view blanks = " \t\r\n";
  auto first = line.find_first_not_of(blanks);
  // A blank line has no first character; substr would throw on npos.
  if (first == std::string_view::npos) return false;
  auto last = line.find_last_not_of(blanks);
  return line.substr(first, last - first + 1) == "---";
}

// A final line feed yields one more, empty line: "a\n" becomes "a" and "", from which join
// restores the line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> tokenize_markdown_with_yaml_front_matter(std::string_view text) {
  // A UTF-8 byte-order mark, as some editors start a file, is no character of its first line: the opening
  // delimiter after it is still one.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  auto lines = split_lines(text);
  // lines.size() is never a valid index, so it stands for "no opening delimiter yet".
  std::size_t open = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_delimiter(lines[i])) continue;
    if (open == lines.size()) {
      open = i;
      continue;
    }
    return {join(lines, open, i + 1), join(lines, i + 1, lines.size())};
  }
  return {};
}

Document parse(std::string_view text) {
  auto [front, body] = tokenize_markdown_with_yaml_front_matter(text);
  Document doc;
  doc.body = std::move(body);
  // Front matter keeps its delimiters, so it is empty only when no pair was found.
  if (front.empty()) return doc;
  std::optional<platform::json::value> first = read_first_document(front);
  if (!first || first->is_null()) return doc;
  if (!first->is_object()) throw YamlError("YAML error: the front matter is not a mapping");
  doc.front_matter = std::move(first->as_object());
  return doc;
}

}  // namespace internal::yamd
