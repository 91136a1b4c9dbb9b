/*
 * Turns the words after "tarnwick gateway" into an action: help, a server start, a proposal
 * command, a client request or the version. Only the first word chooses the branch. For a server
 * start, small readers pull typed values out of the ordinary config and yield nothing when a value
 * is absent or of the wrong kind, while port, token, origins and hosts come from separately loaded
 * trust settings. Command-line values for port and working directory are laid over these, and the
 * resulting options create the gateway, whose run is then awaited.
 */
#include "cmd/gateway_command/gateway_command.hpp"

#include <boost/json.hpp>
#include <iostream>
#include <vector>

#include "cmd/main/gateway/client_commands.hpp"
#include "cmd/main/main.hpp"
#include "cmd/main/proposal/proposal.hpp"
#include "gateway/server/core/gateway.hpp"
#include "internal/buildinfo/version.hpp"
#include "internal/pino/logger.hpp"
#include "onboarding/config.hpp"
#include "onboarding/services.hpp"
#include "platform/allocator.hpp"
#include "platform/error.hpp"
#include "platform/parse_int.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/os/os.hpp"

namespace cmd::gateway_command {

namespace {

using Json = platform::json::value;
using cmd::main::argument::Args;

// Applies when neither the trust settings nor --port names a port. The help texts below spell the
// number out, so a change here must be made there too.
constexpr std::int32_t kDefaultPort = 18123;

// One element per output line, without line ends; help_text adds them. The start options are
// described again in kStartOptions, which serves "start --help", so keep both in step.
const char* const kHelp[] = {
    "Tarnwick Gateway - Long-running AI agent service",
    "",
    "Usage: tarnwick gateway <command> [options]",
    "",
    "Commands:",
    "  start     Start the gateway server",
    "  proposal  Import external proposal packets",
    "  connect   Connect to a running gateway",
    "  agent     Send an agent request to the gateway",
    "  jobs      List job definitions",
    "  job       Get a single job definition",
    "  job-create        Create a job definition from JSON",
    "  job-update        Update a job definition from JSON",
    "  job-run           Trigger a job definition",
    "  job-cancel        Cancel the active run for a job definition",
    "  job-force-cancel  Force-cancel the active run for a job definition",
    "  job-runs          List job runs",
    "  job-run-status    Get a single job run with steps and artifacts",
    "  runs      List agent runs",
    "  run       Get a single run",
    "  job-ask   Ask grounded questions over job artifacts",
    "  channels  List channels",
    "  channel   Get a single channel",
    "  channel-configure  Configure a channel from JSON",
    "  channel-start      Start a channel account from JSON",
    "  channel-stop       Stop a channel account",
    "  health    Check gateway health",
    "  version   Show version",
    "  help      Show this help message",
    "",
    "Start options:",
    "  --port <port>      Port to listen on (default: config or 18123)",
    "  --cwd <dir>        Working directory (default: config cwd or current)",
    "  --home <dir>       Ostrane root (default: user home)",
    "",
    "Connect options:",
    "  --url <url>        Gateway URL (default: config port or http://127.0.0.1:18123)",
    "  --token <token>    Auth token (default: config token)",
    "  --home <dir>       Home directory for config discovery",
    "  --cwd <dir>        Working directory for config discovery",
    "",
    "Agent options:",
    "  --url <url>        Gateway URL (default: config port or http://127.0.0.1:18123)",
    "  --token <token>    Auth token (default: config token)",
    "  --message <msg>    Message to send (required)",
    "  --session <key>    Session key for conversation continuity",
    "  --model <name>     Model to use (default: config primary model)",
    "  --cwd <dir>        Working directory (default: config cwd)",
    "  --home <dir>       Home directory for config discovery",
    "  --wait             Wait for completion",
    "  --timeout <ms>     Timeout for waiting (default: 60000)",
    "",
    "Run options:",
    "  --id <run_id>      Run id",
    "",
    "Job ask options:",
    "  --question <text>      Question to ask (required)",
    "  --binding <id>         Optional persisted chat binding id",
    "  --query-json <json>    Optional ArtifactQuery JSON override",
    "  --max-hits <n>         Retrieval hit limit (default: 5)",
    "",
    "Job definition options:",
    "  --id <job_id>          Job definition id",
    "  --definition-json <json>  Raw JobDefinition JSON",
    "  --run-id <run_id>      Job run id",
    "",
    "Channel options:",
    "  --id <channel_id>      Channel id",
    "  --account <account>    Account id",
    "  --config-json <json>   Raw channel/account JSON config",
};

// Accepts null and non-objects so that lookups can be nested: with no "agents" in the config, the
// inner call gives null and the outer one passes it on. The result points into the given value and
// lasts only as long as that value stays alive and unchanged.
const Json* member(const Json* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->get_object().if_contains(key);
}

// Borrows from config, so the caller must keep config alive while using the pointer. The result
// may be something other than an object; a further member call then gives null.
const Json* gateway_section(const std::optional<Json>& config) {
  return config ? member(&*config, "gateway") : nullptr;
}

}  // namespace

// Each line gets a line end and the last one is dropped again. pop_back needs a non-empty string,
// which holds because kHelp has entries.
std::string help_text() {
  std::string text;
  for (const char* line : kHelp) (text += line) += '\n';
  text.pop_back();
  return text;
}

void print_help() { cmd::main::print_line(help_text()); }

// A missing word and an unreadable number both give the fallback, so the caller cannot tell them
// apart. start_gateway parses --port itself for that reason: there a bad number must stop the
// start.
std::int32_t parse_int_arg(Args args, std::string_view name, std::int32_t fallback) {
  auto text = parse_string_arg(args, name);
  if (!text) return fallback;
  try {
    return platform::parse_int32(*text);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Only a JSON number counts; a port written as the text "18123" is treated as absent.
// start_gateway does not use this reader, but takes its port from the trust settings.
std::optional<std::int32_t> configured_gateway_port(const std::optional<Json>& config) {
  const auto* gateway = gateway_section(config);
  if (gateway == nullptr || !gateway->is_object()) return std::nullopt;
  const auto* port = member(gateway, "port");
  if (port == nullptr || !platform::json::is_number(*port)) return std::nullopt;
  return platform::json::to_int32(platform::json::as_double(*port));
}

// Reads gateway.auth.token from whichever config it is given. The server started here gets its
// token from the trust settings instead.
std::optional<std::string> configured_gateway_token(const std::optional<Json>& config) {
  const auto* gateway = gateway_section(config);
  if (gateway == nullptr || !gateway->is_object()) return std::nullopt;
  const auto* auth = member(gateway, "auth");
  if (auth == nullptr) return std::nullopt;
  return onboarding::json_string_field(*auth, "token");
}

// Reads agents.defaults.cwd with the surrounding blanks removed: "  /work " gives "/work", while a
// text of blanks alone counts as unset, so start_gateway keeps the directory it already had.
std::optional<std::string> configured_agent_cwd(const std::optional<Json>& config) {
  if (!config) return std::nullopt;
  const auto* defaults = member(member(&*config, "agents"), "defaults");
  const auto* cwd = member(defaults, "cwd");
  if (cwd == nullptr || !cwd->is_string()) return std::nullopt;
  auto text = platform::utf::trimmed(cwd->get_string());
  if (text.empty()) return std::nullopt;
  return text;
}

// Entries that are blank or not text are skipped without an error, the others are trimmed, and
// order and duplicates are kept: ["a ", "", 3, "b"] gives "a" and "b". A missing or non-array
// value gives an empty list.
std::vector<std::string> configured_list(const std::optional<Json>& config, std::string_view key) {
  std::vector<std::string> out;
  const auto* list = member(gateway_section(config), key);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : list->get_array())
    if (item.is_string() && !platform::utf::is_blank(item.get_string()))
      out.push_back(platform::utf::trimmed(item.get_string()));
  return out;
}

std::optional<std::int32_t> configured_agent_event_log_size(const std::optional<Json>& config) {
  const auto* size = member(gateway_section(config), "agent_event_log_size");
  if (size == nullptr || !platform::json::is_number(*size)) return std::nullopt;
  auto n = platform::json::to_int32(platform::json::as_double(*size));
  // Zero and negative sizes count as unset, so start_gateway leaves the option's own default in
  // place.
  if (n <= 0) return std::nullopt;
  return n;
}

std::optional<std::size_t> configured_agent_event_log_bytes(const std::optional<Json>& config) {
  const auto* bytes = member(gateway_section(config), "agent_event_log_bytes");
  if (bytes == nullptr || !platform::json::is_number(*bytes)) return std::nullopt;
  double d = platform::json::as_double(*bytes);
  // Written as !(d >= 1) so that NaN is refused as well. The upper bound is 2 to the power 53, up
  // to which a double holds each whole number exactly; it also keeps the cast below within a
  // 64-bit size. A fraction is cut off: 1.9 gives 1, and 0.5 is refused.
  if (!(d >= 1) || d > 9007199254740992.0) return std::nullopt;
  return static_cast<std::size_t>(d);
}

// args still begins with the word "start"; the values are looked up by option name. Settings are
// gathered first, then the gateway is created, then run, and the task ends when the gateway's own
// start does.
platform::Task<void> start_gateway(Args args) {
  auto logger =
      internal::pino::logger("gateway", internal::pino::Level::Info, internal::pino::Transport::console());
  // Home and directory are settled before loading because they say where the config is looked for.
  // A working directory named in that config does not change where it was searched.
  const auto home = resolve_home(args);
  const auto discovery = resolve_cwd(args);
  auto loaded = co_await onboarding::load_config(home, discovery);
  // A reference into loaded, which therefore has to stay in this frame for as long as config is
  // read.
  const auto& config = loaded.value;
  // Who may connect, with which token, from which origins and under which Host names: the home's file
  // alone decides (a project's file that sets any of them is warned of and passed over).
  auto trust = co_await onboarding::load_trust_settings(home, discovery);

  // A port given is used or refused, never replaced by the default.
  auto port = trust.gateway_port.value_or(kDefaultPort);
  if (auto given = parse_string_arg(args, "--port")) {
    try {
      // Replaces the port from the trust settings: with 18000 configured and --port 19000 given,
      // the gateway gets 19000.
      port = platform::parse_int32(*given);
    } catch (const platform::IntParseError&) {
      throw cmd::main::argument::InvalidArgument("Invalid port --port " + *given +
                                                 " for tarnwick gateway start: expected a whole number");
    }
  }
  // The last assignment wins: the discovery directory, then the configured one, then --cwd. With
  // /b configured and --cwd /a given, runs use /a.
  std::string cwd = discovery;
  if (auto configured = configured_agent_cwd(config)) cwd = *configured;
  if (auto given = parse_string_arg(args, "--cwd")) cwd = *given;

  // Agent runs carry large messages and fail or end in bursts; the gateway is idle after them, and what
  // they freed stayed resident: about two copies of every message of the runs that had ended.
  platform::allocator::return_freed_memory_at_once();
  co_await logger.info("Starting Tarnwick Gateway on port " + std::to_string(port));
  gateway::server::GatewayOptions options;
  options.port = port;
  options.cwd = cwd;
  options.home = home;
  options.token = trust.gateway_token;
  // The two lists are moved out of trust, so they must not be read from it after this point.
  options.allowed_origins = std::move(trust.gateway_allowed_origins);
  options.allowed_hosts = std::move(trust.gateway_allowed_hosts);
  // For this and the settings that follow, an option is assigned only when its value is usable;
  // otherwise the default of GatewayOptions stands.
  if (auto size = configured_agent_event_log_size(config))
    options.agent_event_capacity = static_cast<std::size_t>(*size);
  if (auto bytes = configured_agent_event_log_bytes(config)) options.agent_event_log_bytes = *bytes;
  // The longest line of the gateway's log (positive bytes).
  if (const auto* bytes = member(gateway_section(config), "log_record_bytes");
      bytes != nullptr && platform::json::is_number(*bytes) && platform::json::as_double(*bytes) >= 1 &&
      platform::json::as_double(*bytes) <= 9007199254740992.0)
    options.log_record_bytes = static_cast<std::size_t>(platform::json::as_double(*bytes));
  // How often the gateway's tick schedules due jobs and sends job notices (positive milliseconds).
  if (const auto* tick = member(gateway_section(config), "tick_interval_ms");
      tick != nullptr && platform::json::is_number(*tick) && platform::json::as_double(*tick) >= 1)
    options.tick_interval_ms = platform::json::to_int32(platform::json::as_double(*tick));
  // Stays empty if creation fails. It may be dereferenced only after the failure branch below,
  // which leaves by throwing.
  std::optional<std::shared_ptr<gateway::server::Gateway>> created;
  // The failure is held as a value instead of being thrown, so that port_in_use_or can see it
  // together with the port before something is rethrown.
  if (auto failure =
          co_await platform::failure_of(gateway::server::Gateway::create(std::move(options)), created))
    std::rethrow_exception(cmd::main::port_in_use_or(failure, port));
  std::shared_ptr<gateway::server::Gateway> gateway = std::move(*created);
  // Asks the gateway for its port, whereas the earlier log line shows the one requested.
  co_await logger.info("Gateway started on port " + std::to_string(gateway->port()));
  co_await gateway->start();
}

namespace {

// Used both to check the words given and to build the usage text. A new option needs a row here
// and code in start_gateway that reads it.
constexpr cmd::main::argument::Option kStartOptions[] = {
    {"--port", true, {}, "<port>", "Port to listen on (default: config or 18123)"},
    {"--cwd", true, {}, "<dir>", "Working directory (default: config cwd or current)"},
    {"--home", true, {}, "<dir>", "Ostrane root (default: user home)"},
};
constexpr cmd::main::argument::Help kStartHelp = {"tarnwick gateway start [options]",
                                                  "Start the gateway server: the RPC frames, the chat "
                                                  "channels and the job scheduler, until it is stopped."};
constexpr cmd::main::argument::Help kVersionHelp = {"tarnwick gateway version", "Prints the version."};

}  // namespace

// Each branch either awaits its command, prints, or refuses the word.
platform::Task<void> start(Args args) {
  // The proposal commands read their own options and print their own usage.
  if (!args.empty() && args[0] == "proposal") {
    // The proposal command gets only the words after "proposal", unlike start_gateway and the
    // client commands, which get the whole list.
    co_await cmd::main::proposal::start(args.subspan(1));
    co_return;
  }
  // No word at all is answered with the help text, not with an error. This test also makes the
  // args[0] below valid.
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    print_help();
    co_return;
  }
  const auto& word = args[0];
  // Each word's --help prints that word's own usage and options.
  if (word == "start") {
    // Options are checked against the table before start_gateway loads a config or creates
    // anything.
    cmd::main::argument::check_options(args.subspan(1), "tarnwick gateway start",
                                       cmd::main::argument::help_text(kStartHelp, kStartOptions),
                                       kStartOptions);
    co_await start_gateway(args);
  } else if (is_client_word(word)) {
    // The word stays in args, so the client side can tell which request was asked for.
    co_await run_client_command(args);
  } else if (word == "version" || word == "--version" || word == "-v") {
    cmd::main::argument::check_options(args.subspan(1), "tarnwick gateway version",
                                       cmd::main::argument::help_text(kVersionHelp, {}), {});
    // Version takes no further words: "tarnwick gateway version now" is refused, naming "now".
    if (args.size() > 1) cmd::main::argument::refuse_extra("tarnwick gateway version", args[1]);
    cmd::main::print_line(internal::buildinfo::version().to_string());
  } else {
    cmd::main::argument::refuse_word("tarnwick gateway", word);
  }
}

}  // namespace cmd::gateway_command
