#pragma once
// The parts of an http or https URL that a client needs to open a connection and send a request.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// A URL that is not an absolute http(s) URL with a host.
class UrlError : public PlatformError {
 public:
  explicit UrlError(std::string_view url) : PlatformError("invalid URL: " + std::string(url)) {}
};

struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // as written, without IPv6 brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
  bool secure() const { return scheme == "https"; }
  // The Host header value: host (bracketed when IPv6) and the port when it is not the scheme's default.
  std::string authority() const;
};

// Parses an absolute http(s) URL; raises UrlError.
Url parse_url(std::string_view text);

}  // namespace platform
