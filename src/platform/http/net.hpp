#pragma once
// Name resolution and address classes, for tools that must not be steered at this machine's own services.

#include <string>
#include <vector>

#include "platform/loop/async.hpp"

namespace platform::net {

// The numeric addresses a host name (or an address literal, with or without brackets) resolves to, on the
// worker pool. Raises OsError-like platform::PlatformError "Cannot resolve <host>: <reason>".
Task<std::vector<std::string>> resolve_host(std::string host);
// True for loopback (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10), private (10/8, 172.16/12,
// 192.168/16, fc00::/7), carrier-grade shared (100.64/10), the unspecified address and IPv4-mapped forms of
// these; false for every other address and for text that is not an address.
bool is_internal_address(const std::string& address);

}  // namespace platform::net
