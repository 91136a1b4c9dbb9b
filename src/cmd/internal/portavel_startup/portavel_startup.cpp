#include "cmd/internal/portavel_startup/portavel_startup.hpp"

#include <cerrno>
#include <cstdio>

#include "platform/error.hpp"
#include "platform/text/shown.hpp"
#include "plugin/portavel/portavel.hpp"

namespace cmd::internal::portavel_startup {

std::string ready_message(std::string_view base_url) {
  return "Portavel available at " + std::string(base_url) +
         "; Tarnwick routing and usage/statistics bridge enabled";
}

std::string unavailable_message(std::string_view base_url, std::string_view error) {
  return "Portavel unavailable at " + std::string(base_url) +
         "; continuing as standalone Tarnwick: " + std::string(error);
}

platform::Task<void> print_status() {
  plugin::portavel::Client client = co_await plugin::portavel::discover();
  auto health = co_await client.get("/health");
  // The base URL comes from a project's committed suite status file, and the error may quote the gateway's
  // answer: the line goes through the terminal line writer, so neither can write the clipboard or the title.
  const std::string line =
      health.is_ok() ? ready_message(client.base_url) : unavailable_message(client.base_url, health.error());
  if (!platform::terminal::say(stdout, line)) throw platform::OsError(errno, "write", "stdout");
}

}  // namespace cmd::internal::portavel_startup
