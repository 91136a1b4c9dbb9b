// The http(s) URL parser of the HTTP client. A URL that parses, rebuilt from its parts (scheme, the Host
// value, the target), parses to the same parts.

#include "platform/http/url.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::Url url;
  try {
    url = platform::parse_url(fuzz::text_of(data, size));
  } catch (const platform::UrlError&) {
    return 0;
  }
  FUZZ_CHECK(url.scheme == "http" || url.scheme == "https");
  FUZZ_CHECK(!url.host.empty() && url.port != 0);
  FUZZ_CHECK(url.target.starts_with("/"));
  platform::Url again = platform::parse_url(url.scheme + "://" + url.authority() + url.target);
  FUZZ_CHECK(again.scheme == url.scheme && again.host == url.host && again.port == url.port &&
             again.target == url.target);
  return 0;
}
