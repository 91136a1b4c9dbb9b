#pragma once
// The start-up status line of the suite's local model gateway: front ends probe its health endpoint once and
// tell the user whether it answers. Informational only; the front end goes on either way.

#include <string>
#include <string_view>

#include "platform/loop/async.hpp"

namespace cmd::internal::portavel_startup {

// "Portavel available at <base URL>; Tarnwick routing and usage/statistics bridge enabled"
std::string ready_message(std::string_view base_url);
// "Portavel unavailable at <base URL>; continuing as standalone Tarnwick: <error>"
std::string unavailable_message(std::string_view base_url, std::string_view error);

// Finds the gateway, requests "/health" once and prints the ready or unavailable line on standard output.
// Raises only when standard output cannot be written.
platform::Task<void> print_status();

}  // namespace cmd::internal::portavel_startup
