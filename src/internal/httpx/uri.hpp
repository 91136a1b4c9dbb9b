#pragma once
// Splits a URL into scheme, authority and path for the transports' and logins' HTTP calls.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace internal::httpx {

// A URL without "://". Its text names internal/openai, whose transports first raised it.
class InvalidUri : public platform::NamedError {
 public:
  InvalidUri() : NamedError("internal/openai", "InvalidUri", "InvalidUri") {}
};

struct Uri {
  std::string scheme;
  std::string authority;
  std::string path;  // from the first "/" after the authority (query included); "/" when there is none

  // Raises InvalidUri when `url` has no "://". No other check: empty parts are accepted.
  static Uri parse(std::string_view url);
  std::string origin() const { return scheme + "://" + authority; }
};

// `text` with every byte but the unreserved ones (A-Z, a-z, 0-9, "-", ".", "_", "~") written as "%XX" in
// upper-case hex; a space as "+" when `space_as_plus` (the form encoding some query strings use).
std::string percent_encode(std::string_view text, bool space_as_plus = false);

}  // namespace internal::httpx
