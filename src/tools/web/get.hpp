#pragma once
// The one HTTP path of the web tools: a GET on a public origin. The base URL is parsed once, by the HTTP
// client's own parser, and that parsed form is what the client is given; its host is resolved once, every
// address is checked (unless the settings allow internal hosts), and the connection goes to exactly those
// addresses, with the Host header and the TLS name of the URL. Redirects are not followed.

#include <string>

#include "platform/http/common.hpp"
#include "platform/loop/async.hpp"

namespace tools::web {

struct Answer {
  int status = 0;
  platform::http::Headers headers;
  std::string body;  // the whole body, at most settings().max_body_bytes
};

// The addresses `host` (as the URL parser gives it: no brackets, no port) resolves to, through the
// settings' resolver. Raises platform::Failure "<host> resolves to an internal address (<address>); web
// tools only reach public hosts" when one of them is internal and the settings do not allow that.
platform::Task<std::vector<std::string>> checked_addresses(std::string host);

// GETs `target` (appended to the base's path as it is) on `base` with `headers` as the client's default
// headers. A status outside 200 to 299 raises platform::Failure `failure_prefix` + status + ": " + the
// quoted body. Raises UrlError for a base that is no absolute http(s) URL (user information included),
// the resolver's and the client's errors.
platform::Task<Answer> get_public(std::string base, std::string target, platform::http::Headers headers,
                                  std::string failure_prefix);

}  // namespace tools::web
