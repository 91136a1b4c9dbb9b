#pragma once
// Settings of the web tools: the service bases (defaults: the public services), the fetch time limit, the
// largest body read, and whether hosts that resolve to this machine or a private network may be reached.

#include <cstdint>
#include <string>

#include "platform/async.hpp"

namespace tools::web {

struct Settings {
  std::string duckduckgo_api_base = "https://api.duckduckgo.com";
  std::string duckduckgo_page_base = "https://duckduckgo.com";
  std::string bing_base = "https://www.bing.com";
  std::int64_t fetch_timeout_ms = 45000;
  std::size_t max_body_bytes = 16u << 20;
  // Off by default, so a page or a prompt cannot steer the model at the local servers of this product or at
  // a metadata service; tests turn it on to reach their loopback fakes.
  bool allow_internal_addresses = false;
};
Settings& settings();

// Raises platform::Failure "<host> resolves to an internal address (<address>); web tools only reach public
// hosts" unless the setting allows internal addresses. `host` may carry a port.
platform::Task<void> check_public_host(std::string host);
// The first 2,000 UTF-16 units of a body, for error texts.
std::string quote_body(const std::string& body);

}  // namespace tools::web
