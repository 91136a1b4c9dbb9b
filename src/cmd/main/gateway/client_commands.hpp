#pragma once
// The client subcommands of `tarnwick gateway`: each resolves its gateway from the options, the environment
// and the configuration, sends its request and prints the answer as one line of compact JSON (or, for
// `connect` and `health`, its fixed lines). An argument error or a failed request ends the command with
// status 1: a JSON answer's command prints it as the one object {"error": <line>} on standard output (its
// log records go to standard error), connect and health log it as one Error record (as JSON with --json).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cmd/main/argument/argument.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace gateway::client {
class Client;
}

namespace cmd::gateway_command {

using cmd::main::argument::Args;

struct GatewayCliDefaults {
  std::string base_url;
  std::optional<std::string> token;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
};

std::optional<std::string> configured_primary_model(const std::optional<platform::json::value>& config);

// The client's gateway: `--url`, else the configured port on 127.0.0.1, else port 18123. The token:
// `--token`, else TARNWICK_GATEWAY_TOKEN (kept out of the process list), else the configured one.
platform::Task<GatewayCliDefaults> gateway_cli_defaults(Args args);
platform::Task<gateway::client::Client> make_client(Args args);

// A required JSON option: its value parsed, else "<name> is required" or "Invalid JSON for <name>: ...".
std::variant<platform::json::value, std::string> parse_json_arg(Args args, std::string_view name);
// An optional JSON option: nothing when absent; only unparsable text is a failure.
std::variant<std::optional<platform::json::value>, std::string> parse_optional_json_arg(
    Args args, std::string_view name);

// The client subcommand named by `word`; false when `word` is not one.
bool is_client_word(std::string_view word);
// Runs the client subcommand args[0] with its options checked (`--help` prints its own help).
platform::Task<void> run_client_command(Args args);

platform::Task<void> connect_gateway(Args args);
platform::Task<void> check_health(Args args);
platform::Task<void> run_agent(Args args);
platform::Task<void> list_jobs(Args args);
platform::Task<void> get_job(Args args);
platform::Task<void> create_job(Args args);
platform::Task<void> update_job(Args args);
platform::Task<void> run_job(Args args);
platform::Task<void> cancel_job(Args args, bool force);
platform::Task<void> list_job_runs(Args args);
platform::Task<void> get_job_run(Args args);
platform::Task<void> list_runs(Args args);
platform::Task<void> get_run(Args args);
platform::Task<void> ask_job(Args args);
platform::Task<void> list_channels(Args args);
platform::Task<void> get_channel(Args args);
platform::Task<void> configure_channel(Args args);
platform::Task<void> start_channel(Args args);
platform::Task<void> stop_channel(Args args);

}  // namespace cmd::gateway_command
