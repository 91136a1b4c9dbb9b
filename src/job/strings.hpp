#pragma once
// Text assembly shared by the job system's replies and prompts.

#include <string>
#include <string_view>
#include <vector>

namespace job {

// The parts in order with `separator` between each two; "" for none.
inline std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace job
