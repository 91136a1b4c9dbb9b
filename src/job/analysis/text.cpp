#include "job/analysis/text.hpp"

#include "internal/text/text.hpp"
#include "job/metadata.hpp"

namespace job {

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  return internal::text::join(parts, separator);
}

std::string join_texts(std::initializer_list<std::string_view> parts, std::string_view separator) {
  return internal::text::join(parts, separator);
}

std::string join_lines(const std::vector<std::string>& lines) { return join_texts(lines, "\n"); }

std::vector<std::string_view> split_lines(std::string_view text) {
  return internal::text::split_line_views(text);
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  for (std::string_view& line : lines) line = trim_job_text(line);
  return lines;
}

}  // namespace job
