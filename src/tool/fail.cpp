/*
 * Throws a bare failure message prefixed with its caller's source position.
 */
#include "tool/fail.hpp"

#include "platform/error.hpp"

namespace tool {

void fail(const std::string& message, std::source_location loc) {
  std::string_view file = loc.file_name();
  // The last "/src/" counts: "/a/src/b/src/c.cpp" becomes "src/c.cpp"; without one, the path stays
  // whole.
  if (auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
  throw platform::Failure(std::string(file) + ":" + std::to_string(loc.line()) + ":" +
                          std::to_string(loc.column()) + " FAILED: " + message);
}

}  // namespace tool
