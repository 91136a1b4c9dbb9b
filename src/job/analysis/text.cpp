#include "job/analysis/text.hpp"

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

}  // namespace job
