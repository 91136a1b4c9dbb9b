#include "tools/web/settings.hpp"

#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/utf.hpp"

namespace tools::web {

Settings& settings() {
  static Settings s;
  return s;
}

platform::Task<void> check_public_host(std::string host) {
  if (settings().allow_internal_addresses) co_return;
  // Strip user information and a port: "user@host:port", "[v6]:port".
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  std::string name = host;
  if (!name.empty() && name.front() == '[') {
    name = name.substr(0, name.find(']') + 1);
  } else if (auto colon = name.find(':'); colon != std::string::npos) {
    name = name.substr(0, colon);
  }
  for (const auto& address : co_await platform::net::resolve_host(name))
    if (platform::net::is_internal_address(address))
      throw platform::Failure(name + " resolves to an internal address (" + address +
                              "); web tools only reach public hosts");
}

std::string quote_body(const std::string& body) {
  std::string valid = platform::utf::decode_lossy(body);
  return std::string(platform::utf::truncate_utf16(valid, 2000));
}

}  // namespace tools::web
