#include "job/analysis/text.hpp"

#include "job/metadata.hpp"

namespace job {

namespace {

template <class Parts>
std::string joined(const Parts& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}

}  // namespace

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  return joined(parts, separator);
}

std::string join_texts(std::initializer_list<std::string_view> parts, std::string_view separator) {
  return joined(parts, separator);
}

std::string join_lines(const std::vector<std::string>& lines) { return join_texts(lines, "\n"); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  for (std::string_view& line : lines) line = trim_job_text(line);
  return lines;
}

}  // namespace job
