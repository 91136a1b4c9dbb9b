#pragma once
// Settings of the web tools: the service bases (defaults: the public services), the fetch time limit, the
// largest body read, whether hosts that resolve to this machine or a private network may be reached, and
// the name resolver (tests put a stand-in here).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/loop/async.hpp"

namespace tools::web {

// The numeric addresses a host name (or an address literal) stands for.
using Resolver = std::function<platform::Task<std::vector<std::string>>(std::string host)>;

struct Settings {
  std::string duckduckgo_api_base = "https://api.duckduckgo.com";
  std::string duckduckgo_page_base = "https://duckduckgo.com";
  std::string bing_base = "https://www.bing.com";
  std::int64_t fetch_timeout_ms = 45000;
  std::size_t max_body_bytes = 16u << 20;
  // Off by default, so a page or a prompt cannot steer the model at the local servers of this product or at
  // a metadata service; tests turn it on to reach their loopback fakes.
  bool allow_internal_addresses = false;
  // Empty: the system resolver (platform::net::resolve_host).
  Resolver resolve;
};
Settings& settings();

// The first 2,000 UTF-16 units of a body, for error texts.
std::string quote_body(const std::string& body);

}  // namespace tools::web
