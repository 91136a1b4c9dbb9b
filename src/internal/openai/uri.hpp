#pragma once
// Splits a URL into scheme, authority and path for the transports' HTTP clients.

#include <string>
#include <string_view>

namespace internal::openai {

struct Uri {
  std::string scheme;
  std::string authority;
  std::string path;  // from the first "/" after the authority (query included); "/" when there is none

  // Raises InvalidUri when `url` has no "://". No other check: empty parts are accepted.
  static Uri parse(std::string_view url);
  std::string origin() const { return scheme + "://" + authority; }
};

}  // namespace internal::openai
