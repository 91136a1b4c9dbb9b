#pragma once
// Front end: the gateway command. `start` runs a gateway in this process; the other words are clients of a
// running gateway.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/main/argument/argument.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace cmd::gateway_command {

platform::Task<void> start(cmd::main::argument::Args args);
platform::Task<void> start_gateway(cmd::main::argument::Args args);
void print_help();

using cmd::main::argument::parse_string_arg;
using cmd::main::argument::resolve_cwd;
using cmd::main::argument::resolve_home;
// That word as a signed 32-bit decimal, else `fallback`.
std::int32_t parse_int_arg(cmd::main::argument::Args args, std::string_view name, std::int32_t fallback);

std::optional<std::int32_t> configured_gateway_port(const std::optional<platform::json::value>& config);
std::optional<std::string> configured_gateway_token(const std::optional<platform::json::value>& config);
std::optional<std::string> configured_agent_cwd(const std::optional<platform::json::value>& config);
// The text members of the array `gateway.<key>`. The gateway's trust settings (port, token, allowed origins
// and hosts) are read through onboarding::load_trust_settings, from the home's file only.
std::vector<std::string> configured_list(const std::optional<platform::json::value>& config,
                                         std::string_view key);
// "gateway.agent_event_log_size": how many agent events the event stream keeps for slow readers.
std::optional<std::int32_t> configured_agent_event_log_size(
    const std::optional<platform::json::value>& config);
// "gateway.agent_event_log_bytes": how many bytes of agent events the event stream keeps at most (the
// oldest leave first).
std::optional<std::size_t> configured_agent_event_log_bytes(
    const std::optional<platform::json::value>& config);

}  // namespace cmd::gateway_command
