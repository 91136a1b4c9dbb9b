#include "internal/httpx/uri.hpp"

namespace internal::httpx {

Uri Uri::parse(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) throw InvalidUri();
  Uri u;
  u.scheme = std::string(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    u.authority = std::string(rest);
    u.path = "/";
  } else {
    u.authority = std::string(rest.substr(0, slash));
    u.path = std::string(rest.substr(slash));
  }
  return u;
}

std::string percent_encode(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace internal::httpx
