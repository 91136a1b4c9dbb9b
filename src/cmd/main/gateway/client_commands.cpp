#include "cmd/main/gateway/client_commands.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <utility>

#include "cmd/gateway_command/gateway_command.hpp"
#include "cmd/main/main.hpp"
#include "gateway/client/client.hpp"
#include "internal/pino/logger.hpp"
#include "onboarding/config.hpp"
#include "onboarding/services.hpp"
#include "tarnwick/tarnwick.hpp"

// Coroutines here take the argument span by value; the dispatcher keeps its words alive until they end.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace cmd::gateway_command {

namespace {

using gateway::client::Client;
using gateway::client::Outcome;
using internal::pino::Logger;
using Json = platform::json::value;

constexpr std::int32_t kDefaultPort = 18123;
constexpr std::int32_t kDefaultWaitMs = 60000;
constexpr std::int32_t kDefaultMaxHits = 5;

Logger command_logger() {
  return internal::pino::logger("gateway", internal::pino::Level::Info, internal::pino::Transport::console());
}

// One line on standard output, written straight to the descriptor as the console log records are, so the
// two keep their order.
void print_line(std::string line) {
  line += '\n';
  internal::pino::write_to_descriptor(STDOUT_FILENO, line);
}

// Logs the failure as one Error record, then ends the command with status 1.
platform::Task<void> fail(const Logger& logger, std::string message) {
  co_await logger.error(tarnwick::readable_line(message));
  throw cmd::main::ExitStatus(1);
}

// The answer of a gateway call, else logs `label` followed by the failure text and ends the command.
template <class Answer>
platform::Task<Answer> answer_or_fail(const Logger& logger, gateway::client::Outcome<Answer> outcome,
                                      std::string label) {
  if (auto* failure = std::get_if<std::string>(&outcome)) co_await fail(logger, label + *failure);
  co_return std::move(std::get<Answer>(outcome));
}

bool has_flag(Args args, std::string_view flag) {
  for (const auto& word : args)
    if (word == flag) return true;
  return false;
}

std::optional<std::string> env_token() {
  const char* value = std::getenv("TARNWICK_GATEWAY_TOKEN");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Sends one request through `call` on a client made from the options, then prints the reply record, or
// logs `label` followed by the failure text.
template <class Call>
platform::Task<void> one_request(Logger logger, Args args, std::string label, Call call) {
  auto client = co_await make_client(args);
  auto answer = co_await answer_or_fail(logger, co_await call(client), std::move(label));
  print_line(platform::json::write(answer.to_json()));
}

// The value of a required option, else logs "<name> is required" and ends the command.
platform::Task<std::string> required_arg(const Logger& logger, Args args, std::string_view name) {
  auto value = parse_string_arg(args, name);
  if (!value) co_await fail(logger, std::string(name) + " is required");
  co_return std::move(*value);
}

// one_request for the record the required option --id names: `call(client, id)`.
template <class Call>
platform::Task<void> request_by_id(Args args, std::string label, Call call) {
  auto logger = command_logger();
  auto id = co_await required_arg(logger, args, "--id");
  co_await one_request(logger, args, std::move(label), [&](Client& c) { return call(c, id); });
}

platform::Task<Json> required_json(const Logger& logger, Args args, std::string_view name) {
  auto parsed = parse_json_arg(args, name);
  if (auto* failure = std::get_if<std::string>(&parsed)) co_await fail(logger, std::move(*failure));
  co_return std::move(std::get<Json>(parsed));
}

template <class T>
platform::Task<T> decode_or_fail(const Logger& logger, const Json& value, std::string prefix) {
  try {
    co_return T::from_json(value, {});
  } catch (const platform::json::DecodeError& e) {
    prefix += e.decode_text();
  }
  co_await fail(logger, std::move(prefix));
  throw cmd::main::ExitStatus(1);
}

// The optional form of an artifact query: null is none, a one-element array holds the query; anything else
// is refused. The failure is the text logged for it.
std::variant<std::optional<job::ArtifactQuery>, std::string> artifact_query_of(const Json& value) {
  if (value.is_null()) return std::optional<job::ArtifactQuery>();
  try {
    if (!value.is_array() || value.get_array().size() != 1)
      throw platform::json::DecodeError("Option::from_json: expected array or null");
    return std::optional<job::ArtifactQuery>(
        job::ArtifactQuery::from_json(value.get_array()[0], {platform::json::PathElement(std::size_t{0})}));
  } catch (const platform::json::DecodeError& e) {
    return "Invalid artifact query JSON: " + e.decode_text();
  }
}

}  // namespace

std::optional<std::string> configured_primary_model(const std::optional<Json>& config) {
  if (!config || !config->is_object()) return std::nullopt;
  const auto* agents = config->get_object().if_contains("agents");
  if (agents == nullptr || !agents->is_object()) return std::nullopt;
  const auto* defaults = agents->get_object().if_contains("defaults");
  if (defaults == nullptr || !defaults->is_object()) return std::nullopt;
  const auto* model = defaults->get_object().if_contains("model");
  if (model == nullptr) return std::nullopt;
  return onboarding::json_string_field(*model, "primary");
}

platform::Task<GatewayCliDefaults> gateway_cli_defaults(Args args) {
  const auto home = resolve_home(args);
  const auto cwd = resolve_cwd(args);
  auto loaded = co_await onboarding::load_config(home, cwd);
  const auto& config = loaded.value;
  // The address a token is sent to comes from the command line or the home's file, never from a project's.
  auto trust = co_await onboarding::load_trust_settings(home, cwd);
  GatewayCliDefaults out;
  if (auto url = parse_string_arg(args, "--url")) {
    out.base_url = *url;
  } else {
    out.base_url = "http://127.0.0.1:" + std::to_string(trust.gateway_port.value_or(kDefaultPort));
  }
  if (auto token = parse_string_arg(args, "--token")) {
    out.token = *token;
  } else if (auto env = env_token()) {
    out.token = std::move(env);
  } else {
    out.token = trust.gateway_token;
  }
  out.cwd = configured_agent_cwd(config);
  out.model = configured_primary_model(config);
  co_return out;
}

platform::Task<Client> make_client(Args args) {
  auto defaults = co_await gateway_cli_defaults(args);
  co_return Client(std::move(defaults.base_url), std::move(defaults.token));
}

std::variant<Json, std::string> parse_json_arg(Args args, std::string_view name) {
  auto parsed = parse_optional_json_arg(args, name);
  if (auto* failure = std::get_if<std::string>(&parsed)) return std::move(*failure);
  auto& value = std::get<std::optional<Json>>(parsed);
  if (!value) return std::string(name) + " is required";
  return std::move(*value);
}

std::variant<std::optional<Json>, std::string> parse_optional_json_arg(Args args, std::string_view name) {
  auto text = parse_string_arg(args, name);
  if (!text) return std::optional<Json>();
  try {
    return std::optional<Json>(platform::json::parse(*text));
  } catch (const platform::json::ParseError& e) {
    return "Invalid JSON for " + std::string(name) + ": " + e.text();
  }
}

platform::Task<void> connect_gateway(Args args) {
  auto logger = command_logger();
  auto client = co_await make_client(args);
  const auto hello = co_await answer_or_fail(logger, co_await client.connect(), "Connection failed: ");
  co_await logger.info("Connected to gateway v" + hello.server.version);
  co_await logger.info("Protocol version: " + std::to_string(hello.protocol));
  std::string methods;
  for (const auto& method : hello.features.methods) {
    if (!methods.empty()) methods += ", ";
    methods += method;
  }
  co_await logger.info("Available methods: " + methods);
}

platform::Task<void> check_health(Args args) {
  auto logger = command_logger();
  auto client = co_await make_client(args);
  const auto health = co_await answer_or_fail(logger, co_await client.health(), "Health check failed: ");
  // The status word is the gateway's text: shown without its control characters.
  std::string status;
  for (char c : health.status) status += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  print_line("Status: " + status);
  print_line("Uptime: " + std::to_string(health.uptime_ms) + "ms");
  print_line("Active sessions: " + std::to_string(health.active_sessions));
  print_line("Pending requests: " + std::to_string(health.pending_requests));
}

platform::Task<void> run_agent(Args args) {
  auto logger = command_logger();
  auto defaults = co_await gateway_cli_defaults(args);
  auto message = co_await required_arg(logger, args, "--message");
  auto session = parse_string_arg(args, "--session");
  auto cwd = parse_string_arg(args, "--cwd");
  if (!cwd) cwd = defaults.cwd;
  auto model = parse_string_arg(args, "--model");
  if (!model) model = defaults.model;
  const bool wait = has_flag(args, "--wait");
  const auto timeout_ms = parse_int_arg(args, "--timeout", kDefaultWaitMs);

  Client client(std::move(defaults.base_url), std::move(defaults.token));
  co_await answer_or_fail(logger, co_await client.connect(), "Connection failed: ");
  auto accepted = co_await client.agent(std::move(message), std::move(session), std::move(cwd),
                                        std::move(model), std::nullopt);
  const auto run_id = (co_await answer_or_fail(logger, std::move(accepted), "Agent request failed: ")).run_id;
  co_await logger.info("Agent request accepted: " + run_id);
  if (!wait) co_return;
  co_await logger.info("Waiting for completion...");
  auto result =
      co_await answer_or_fail(logger, co_await client.wait_agent(run_id, timeout_ms), "Wait failed: ");
  co_await logger.info("Agent completed");
  print_line(platform::json::write(result));
}

platform::Task<void> list_jobs(Args args) {
  co_await one_request(command_logger(), args, "Jobs list failed: ", [](Client& c) { return c.list_jobs(); });
}

platform::Task<void> get_job(Args args) {
  co_await request_by_id(
      args, "Job lookup failed: ", [](Client& c, const std::string& id) { return c.get_job(id); });
}

// one_request for the job definition the required option --definition-json holds: `call(client, definition)`.
template <class Call>
platform::Task<void> request_with_definition(Args args, std::string label, Call call) {
  auto logger = command_logger();
  auto value = co_await required_json(logger, args, "--definition-json");
  auto definition =
      co_await decode_or_fail<job::JobDefinition>(logger, value, "Invalid job definition JSON: ");
  co_await one_request(logger, args, std::move(label), [&](Client& c) { return call(c, definition); });
}

platform::Task<void> create_job(Args args) {
  co_await request_with_definition(
      args, "Job create failed: ", [](Client& c, const job::JobDefinition& d) { return c.create_job(d); });
}

platform::Task<void> update_job(Args args) {
  co_await request_with_definition(
      args, "Job update failed: ", [](Client& c, const job::JobDefinition& d) { return c.update_job(d); });
}

platform::Task<void> run_job(Args args) {
  co_await request_by_id(args,
                         "Job run failed: ", [](Client& c, const std::string& id) { return c.run_job(id); });
}

platform::Task<void> cancel_job(Args args, bool force) {
  if (force) {
    co_await request_by_id(args, "Job force-cancel failed: ", [](Client& c, const std::string& id) {
      return c.force_cancel_job(id);
    });
  } else {
    co_await request_by_id(
        args, "Job cancel failed: ", [](Client& c, const std::string& id) { return c.cancel_job(id); });
  }
}

platform::Task<void> list_job_runs(Args args) {
  co_await one_request(command_logger(), args,
                       "Job runs list failed: ", [](Client& c) { return c.list_job_runs(); });
}

platform::Task<void> get_job_run(Args args) {
  auto logger = command_logger();
  auto id = parse_string_arg(args, "--run-id");
  if (!id) id = parse_string_arg(args, "--id");
  if (!id) co_await fail(logger, "--run-id or --id is required");
  co_await one_request(logger, args,
                       "Job run lookup failed: ", [&](Client& c) { return c.get_job_run(*id); });
}

platform::Task<void> list_runs(Args args) {
  co_await one_request(command_logger(), args, "Runs list failed: ", [](Client& c) { return c.list_runs(); });
}

platform::Task<void> get_run(Args args) {
  co_await request_by_id(
      args, "Run lookup failed: ", [](Client& c, const std::string& id) { return c.get_run(id); });
}

platform::Task<void> ask_job(Args args) {
  auto logger = command_logger();
  job::JobAskParams params;
  params.question = co_await required_arg(logger, args, "--question");
  auto parsed = parse_optional_json_arg(args, "--query-json");
  if (auto* failure = std::get_if<std::string>(&parsed)) co_await fail(logger, std::move(*failure));
  if (const auto& value = std::get<std::optional<Json>>(parsed)) {
    auto query = artifact_query_of(*value);
    if (auto* failure = std::get_if<std::string>(&query)) co_await fail(logger, std::move(*failure));
    params.artifact_query = std::move(std::get<std::optional<job::ArtifactQuery>>(query));
  }
  params.binding_id = parse_string_arg(args, "--binding");
  params.max_hits = parse_int_arg(args, "--max-hits", kDefaultMaxHits);
  co_await one_request(logger, args, "Job ask failed: ", [&](Client& c) { return c.ask_job(params); });
}

platform::Task<void> list_channels(Args args) {
  co_await one_request(command_logger(), args,
                       "Channels list failed: ", [](Client& c) { return c.list_channels(); });
}

platform::Task<void> get_channel(Args args) {
  co_await request_by_id(
      args, "Channel lookup failed: ", [](Client& c, const std::string& id) { return c.get_channel(id); });
}

platform::Task<void> configure_channel(Args args) {
  auto logger = command_logger();
  auto id = co_await required_arg(logger, args, "--id");
  auto value = co_await required_json(logger, args, "--config-json");
  auto config =
      co_await decode_or_fail<channel::ChannelConfig>(logger, value, "Invalid channel config JSON: ");
  co_await one_request(
      logger, args, "Channel configure failed: ", [&](Client& c) { return c.configure_channel(id, config); });
}

platform::Task<void> start_channel(Args args) {
  auto logger = command_logger();
  auto id = co_await required_arg(logger, args, "--id");
  auto account = co_await required_arg(logger, args, "--account");
  auto config = co_await required_json(logger, args, "--config-json");
  co_await one_request(logger, args, "Channel start failed: ", [&](Client& c) {
    return c.start_channel(id, account, config);
  });
}

platform::Task<void> stop_channel(Args args) {
  auto logger = command_logger();
  auto id = co_await required_arg(logger, args, "--id");
  auto account = co_await required_arg(logger, args, "--account");
  co_await one_request(logger, args,
                       "Channel stop failed: ", [&](Client& c) { return c.stop_channel(id, account); });
}

namespace {

using Entry = platform::Task<void> (*)(Args);

using cmd::main::argument::Option;

struct Word {
  std::string_view word;
  Entry entry;
  std::span<const Option> options;
};

#define TW_CONNECTION \
  {"--url", true}, {"--token", true}, {"--home", true}, { "--cwd", true }
constexpr Option kConnection[] = {TW_CONNECTION};
constexpr Option kAgent[] = {TW_CONNECTION,     {"--message", true}, {"--session", true},
                             {"--model", true}, {"--wait"},          {"--timeout", true}};
constexpr Option kById[] = {TW_CONNECTION, {"--id", true}};
constexpr Option kJobDefinition[] = {TW_CONNECTION, {"--id", true}, {"--definition-json", true}};
constexpr Option kJobRun[] = {TW_CONNECTION, {"--id", true}, {"--run-id", true}};
constexpr Option kJobAsk[] = {
    TW_CONNECTION, {"--question", true}, {"--binding", true}, {"--query-json", true}, {"--max-hits", true}};
constexpr Option kChannel[] = {TW_CONNECTION, {"--id", true}, {"--account", true}, {"--config-json", true}};
#undef TW_CONNECTION

platform::Task<void> cancel_plain(Args args) { co_await cancel_job(args, false); }
platform::Task<void> cancel_forced(Args args) { co_await cancel_job(args, true); }

constexpr Word kWords[] = {
    {"connect", connect_gateway, kConnection},
    {"agent", run_agent, kAgent},
    {"jobs", list_jobs, kConnection},
    {"job", get_job, kById},
    {"job-create", create_job, kJobDefinition},
    {"job-update", update_job, kJobDefinition},
    {"job-run", run_job, kById},
    {"job-cancel", cancel_plain, kById},
    {"job-force-cancel", cancel_forced, kById},
    {"job-runs", list_job_runs, kConnection},
    {"job-run-status", get_job_run, kJobRun},
    {"runs", list_runs, kConnection},
    {"run", get_run, kById},
    {"job-ask", ask_job, kJobAsk},
    {"channels", list_channels, kConnection},
    {"channel", get_channel, kById},
    {"channel-configure", configure_channel, kChannel},
    {"channel-start", start_channel, kChannel},
    {"channel-stop", stop_channel, kChannel},
    {"health", check_health, kConnection},
};

}  // namespace

bool is_client_word(std::string_view word) {
  for (const auto& w : kWords)
    if (w.word == word) return true;
  return false;
}

std::span<const Option> client_options(std::string_view word) {
  for (const auto& w : kWords)
    if (w.word == word) return w.options;
  return {};
}

platform::Task<void> run_client_command(Args args) {
  for (const auto& w : kWords)
    if (!args.empty() && w.word == args[0]) {
      // Every answer but connect's and health's lines is JSON: standard output holds it alone.
      if (w.word != "connect" && w.word != "health") internal::pino::console_to_standard_error();
      co_await w.entry(args);
      co_return;
    }
}

}  // namespace cmd::gateway_command
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
