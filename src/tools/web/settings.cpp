/*
 * Keeps one process-wide settings object that callers change in place, and repairs a body's UTF-8
 * before shortening it.
 */
#include "tools/web/settings.hpp"

#include "platform/text/utf.hpp"

namespace tools::web {

Settings& settings() {
  static Settings s;
  return s;
}

std::string quote_body(const std::string& body) {
  std::string valid = platform::utf::decode_lossy(body);
  return std::string(platform::utf::truncate_utf16(valid, 2000));
}

}  // namespace tools::web
