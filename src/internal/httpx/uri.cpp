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

}  // namespace internal::httpx
