#include "cmd/main/gateway/client_commands.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <utility>

#include "cmd/gateway_command/gateway_command.hpp"
#include "cmd/main/main.hpp"
#include "gateway/client/client.hpp"
#include "gateway/server/core/token_file.hpp"
#include "internal/pino/logger.hpp"
#include "onboarding/config.hpp"
#include "onboarding/services.hpp"
#include "platform/text/shown.hpp"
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

// Ends the command with the failure `message`, told by run_client_command.
[[noreturn]] void fail(const std::string& message) {
  throw cmd::main::CommandFailed(tarnwick::readable_line(message));
}

// The answer of a gateway call, else ends the command with `label` followed by the failure text.
template <class Answer>
Answer answer_or_fail(gateway::client::Outcome<Answer> outcome, const std::string& label) {
  if (auto* failure = std::get_if<std::string>(&outcome)) fail(label + *failure);
  return std::move(std::get<Answer>(outcome));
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
// ends the command with `label` followed by the failure text.
template <class Call>
platform::Task<void> one_request(Args args, std::string label, Call call) {
  auto client = co_await make_client(args);
  auto answer = answer_or_fail(co_await call(client), std::move(label));
  print_line(platform::json::write(answer.to_json()));
}

// The value of a required option, else ends the command with "<name> is required".
std::string required_arg(Args args, std::string_view name) {
  auto value = parse_string_arg(args, name);
  if (!value) fail(std::string(name) + " is required");
  return std::move(*value);
}

// one_request for the record the required option --id names: `call(client, id)`.
template <class Call>
platform::Task<void> request_by_id(Args args, std::string label, Call call) {
  auto id = required_arg(args, "--id");
  co_await one_request(args, std::move(label), [&](Client& c) { return call(c, id); });
}

Json required_json(Args args, std::string_view name) {
  auto parsed = parse_json_arg(args, name);
  if (auto* failure = std::get_if<std::string>(&parsed)) fail(*failure);
  return std::move(std::get<Json>(parsed));
}

template <class T>
T decode_or_fail(const Json& value, std::string prefix) {
  try {
    return T::from_json(value, {});
  } catch (const platform::json::DecodeError& e) {
    prefix += e.decode_text();
  }
  fail(prefix);
}

// The optional form of an artifact query: null is none, a one-element array holds the query; anything else
// is refused. The failure is the text the command ends with.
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
  } else if (trust.gateway_token) {
    out.token = trust.gateway_token;
  } else {
    // No token configured: the gateway uses the one it keeps in its token file. A file that is there and is
    // not used is told, with its fix, before the request goes without a token.
    auto kept = co_await gateway::server::read_gateway_token_file(home);
    if (!kept.passed_over.empty()) platform::terminal::say(stderr, kept.passed_over);
    out.token = std::move(kept.token);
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
  const auto hello = answer_or_fail(co_await client.connect(), "Connection failed: ");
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
  auto client = co_await make_client(args);
  const auto health = answer_or_fail(co_await client.health(), "Health check failed: ");
  // The status word is the gateway's text: shown through the line writer, every control in it (C0, DEL, C1,
  // a line feed too) visible and inert.
  platform::terminal::say(stdout, "Status: " + health.status);
  print_line("Uptime: " + std::to_string(health.uptime_ms) + "ms");
  print_line("Active sessions: " + std::to_string(health.active_sessions));
  print_line("Pending requests: " + std::to_string(health.pending_requests));
}

platform::Task<void> run_agent(Args args) {
  auto logger = command_logger();
  auto defaults = co_await gateway_cli_defaults(args);
  auto message = required_arg(args, "--message");
  auto session = parse_string_arg(args, "--session");
  auto cwd = parse_string_arg(args, "--cwd");
  if (!cwd) cwd = defaults.cwd;
  auto model = parse_string_arg(args, "--model");
  if (!model) model = defaults.model;
  const bool wait = has_flag(args, "--wait");
  const auto timeout_ms = parse_int_arg(args, "--timeout", kDefaultWaitMs);

  Client client(std::move(defaults.base_url), std::move(defaults.token));
  answer_or_fail(co_await client.connect(), "Connection failed: ");
  auto accepted = co_await client.agent(std::move(message), std::move(session), std::move(cwd),
                                        std::move(model), std::nullopt);
  const auto run_id = (answer_or_fail(std::move(accepted), "Agent request failed: ")).run_id;
  co_await logger.info("Agent request accepted: " + run_id);
  if (!wait) co_return;
  co_await logger.info("Waiting for completion...");
  auto result = answer_or_fail(co_await client.wait_agent(run_id, timeout_ms), "Wait failed: ");
  co_await logger.info("Agent completed");
  print_line(platform::json::write(result));
}

platform::Task<void> list_jobs(Args args) {
  co_await one_request(args, "Jobs list failed: ", [](Client& c) { return c.list_jobs(); });
}

platform::Task<void> get_job(Args args) {
  co_await request_by_id(
      args, "Job lookup failed: ", [](Client& c, const std::string& id) { return c.get_job(id); });
}

// one_request for the job definition the required option --definition-json holds: `call(client, definition)`.
template <class Call>
platform::Task<void> request_with_definition(Args args, std::string label, Call call) {
  auto value = required_json(args, "--definition-json");
  auto definition = decode_or_fail<job::JobDefinition>(value, "Invalid job definition JSON: ");
  co_await one_request(args, std::move(label), [&](Client& c) { return call(c, definition); });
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
  co_await one_request(args, "Job runs list failed: ", [](Client& c) { return c.list_job_runs(); });
}

platform::Task<void> get_job_run(Args args) {
  auto id = parse_string_arg(args, "--run-id");
  if (!id) id = parse_string_arg(args, "--id");
  if (!id) fail("--run-id or --id is required");
  co_await one_request(args, "Job run lookup failed: ", [&](Client& c) { return c.get_job_run(*id); });
}

platform::Task<void> list_runs(Args args) {
  co_await one_request(args, "Runs list failed: ", [](Client& c) { return c.list_runs(); });
}

platform::Task<void> get_run(Args args) {
  co_await request_by_id(
      args, "Run lookup failed: ", [](Client& c, const std::string& id) { return c.get_run(id); });
}

platform::Task<void> ask_job(Args args) {
  job::JobAskParams params;
  params.question = required_arg(args, "--question");
  auto parsed = parse_optional_json_arg(args, "--query-json");
  if (auto* failure = std::get_if<std::string>(&parsed)) fail(*failure);
  if (const auto& value = std::get<std::optional<Json>>(parsed)) {
    auto query = artifact_query_of(*value);
    if (auto* failure = std::get_if<std::string>(&query)) fail(*failure);
    params.artifact_query = std::move(std::get<std::optional<job::ArtifactQuery>>(query));
  }
  params.binding_id = parse_string_arg(args, "--binding");
  params.max_hits = parse_int_arg(args, "--max-hits", kDefaultMaxHits);
  co_await one_request(args, "Job ask failed: ", [&](Client& c) { return c.ask_job(params); });
}

platform::Task<void> list_channels(Args args) {
  co_await one_request(args, "Channels list failed: ", [](Client& c) { return c.list_channels(); });
}

platform::Task<void> get_channel(Args args) {
  co_await request_by_id(
      args, "Channel lookup failed: ", [](Client& c, const std::string& id) { return c.get_channel(id); });
}

platform::Task<void> configure_channel(Args args) {
  auto id = required_arg(args, "--id");
  auto value = required_json(args, "--config-json");
  auto config = decode_or_fail<channel::ChannelConfig>(value, "Invalid channel config JSON: ");
  co_await one_request(
      args, "Channel configure failed: ", [&](Client& c) { return c.configure_channel(id, config); });
}

platform::Task<void> start_channel(Args args) {
  auto id = required_arg(args, "--id");
  auto account = required_arg(args, "--account");
  auto config = required_json(args, "--config-json");
  co_await one_request(
      args, "Channel start failed: ", [&](Client& c) { return c.start_channel(id, account, config); });
}

platform::Task<void> stop_channel(Args args) {
  auto id = required_arg(args, "--id");
  auto account = required_arg(args, "--account");
  co_await one_request(args, "Channel stop failed: ", [&](Client& c) { return c.stop_channel(id, account); });
}

namespace {

using Entry = platform::Task<void> (*)(Args);

using cmd::main::argument::Help;
using cmd::main::argument::Option;

struct Word {
  std::string_view word;
  Entry entry;
  std::span<const Option> options;
  Help help;
};

// The options every client word takes: where the gateway is, its token, where the configuration is
// looked for, and --json (their answers are JSON already).
constexpr Option kUrl = {
    "--url", true, {}, "<url>", "Gateway URL (default: config port or http://127.0.0.1:18123)"};
constexpr Option kToken = {
    "--token",
    true,
    {},
    "<token>",
    "Auth token (default: TARNWICK_GATEWAY_TOKEN, else the config token, else the gateway's token file)"};
constexpr Option kHome = {"--home", true, {}, "<dir>", "Home directory for config discovery"};
constexpr Option kCwd = {"--cwd", true, {}, "<dir>", "Working directory for config discovery"};
constexpr Option kJson = {
    "--json", false, {}, {}, "Accepted: the answer is JSON anyway, and so is a failure"};
// connect's and health's answers are lines: --json makes only a failure JSON.
constexpr Option kJsonFailure = {
    "--json", false, {}, {}, "A failure is one JSON object {\"error\": \"<line>\"} on standard output"};
#define TW_CONNECTION kUrl, kToken, kHome, kCwd

constexpr Option kConnection[] = {TW_CONNECTION, kJsonFailure};
constexpr Option kListing[] = {TW_CONNECTION, kJson};
constexpr Option kAgent[] = {
    {"--message", true, {}, "<msg>", "Message to send (required)"},
    {"--session", true, {}, "<key>", "Session key for conversation continuity"},
    {"--model", true, {}, "<name>", "Model to use (default: config primary model)"},
    {"--wait", false, {}, {}, "Wait for completion and print the run's result"},
    {"--timeout", true, {}, "<ms>", "Timeout for waiting (default: 60000)"},
    kUrl,
    kToken,
    kHome,
    {"--cwd",
     true,
     {},
     "<dir>",
     "Working directory of the agent and for config discovery (default: config cwd)"},
    kJson};
constexpr Option kJobId[] = {
    {"--id", true, {}, "<job_id>", "Job definition id (required)"}, TW_CONNECTION, kJson};
constexpr Option kRunId[] = {{"--id", true, {}, "<run_id>", "Agent run id (required)"}, TW_CONNECTION, kJson};
constexpr Option kChannelId[] = {
    {"--id", true, {}, "<channel_id>", "Channel id (required)"}, TW_CONNECTION, kJson};
constexpr Option kJobDefinition[] = {
    {"--definition-json", true, {}, "<json>", "The job definition as one JSON object (required)"},
    {"--id", true, {}, "<job_id>", "Ignored: the definition's own id names the job"},
    TW_CONNECTION,
    kJson};
constexpr Option kJobRun[] = {
    {"--run-id", true, {}, "<run_id>", "Job run id (required, unless --id is given)"},
    {"--id", true, {}, "<run_id>", "Job run id, when --run-id is not given"},
    TW_CONNECTION,
    kJson};
constexpr Option kJobAsk[] = {
    {"--question", true, {}, "<text>", "Question to ask (required)"},
    {"--binding", true, {}, "<id>", "Optional persisted chat binding id"},
    {"--query-json", true, {}, "<json>", "Optional artifact query: [{\"run_id\": \"...\"}], or null"},
    {"--max-hits", true, {}, "<n>", "Retrieval hit limit (default: 5)"},
    TW_CONNECTION,
    kJson};
constexpr Option kChannelConfigure[] = {
    {"--id", true, {}, "<channel_id>", "Channel id (required)"},
    {"--config-json",
     true,
     {},
     "<json>",
     "The channel's whole configuration: {\"enabled\", \"accounts\", \"global_settings\"} (required)"},
    {"--account", true, {}, "<account>", "Ignored: the configuration holds every account"},
    TW_CONNECTION,
    kJson};
constexpr Option kChannelStart[] = {
    {"--id", true, {}, "<channel_id>", "Channel id (required)"},
    {"--account", true, {}, "<account>", "Account id (required)"},
    {"--config-json", true, {}, "<json>", "The account's configuration, any JSON value (required)"},
    TW_CONNECTION,
    kJson};
constexpr Option kChannelStop[] = {{"--id", true, {}, "<channel_id>", "Channel id (required)"},
                                   {"--account", true, {}, "<account>", "Account id (required)"},
                                   {"--config-json", true, {}, "<json>", "Ignored"},
                                   TW_CONNECTION,
                                   kJson};
#undef TW_CONNECTION

constexpr std::string_view kDefinitionMembers =
    "The definition's members:\n"
    "  id            text (required)\n"
    "  kind          text (required)\n"
    "  enabled       true or false (required)\n"
    "  config        any JSON, null included (required)\n"
    "  created_at    seconds since the Unix epoch (required)\n"
    "  updated_at    seconds since the Unix epoch (required)\n"
    "  tags          array of text, may be empty (required)\n"
    "  schedule      {\"kind\": \"interval\", \"interval_minutes\": 60, \"timezone\": \"UTC\"} (optional)\n"
    "  retry_policy  {\"max_attempts\": 3, \"backoff_ms\": 1000} (optional)\n"
    "  workflow_id   text: the workflow whose steps a run executes (optional)\n"
    "Members it does not know are dropped. For example:\n"
    "  --definition-json '{\"id\": \"nightly\", \"kind\": \"report\", \"enabled\": true, \"config\": null,\n"
    "    \"created_at\": 1767225600, \"updated_at\": 1767225600, \"tags\": []}'";

constexpr std::string_view kJsonAnswer =
    "Prints the gateway's answer as one line of JSON; a failure prints {\"error\": \"<line>\"} and exits 1.";

platform::Task<void> cancel_plain(Args args) { co_await cancel_job(args, false); }
platform::Task<void> cancel_forced(Args args) { co_await cancel_job(args, true); }

constexpr Word kWords[] = {
    {"connect",
     connect_gateway,
     kConnection,
     {"tarnwick gateway connect [options]",
      "Connect to a running gateway: prints its version, protocol and the methods it answers.",
      "The three are log records (Info): on standard output, or with --json on standard error. A failure is\n"
      "one Error record, or with --json one JSON object {\"error\": \"<line>\"} on standard output; either\n"
      "exits 1."}},
    {"agent",
     run_agent,
     kAgent,
     {"tarnwick gateway agent --message <msg> [options]",
      "Send an agent request to the gateway. With --wait, prints the run's result as one line of JSON.\n"
      "A failure prints {\"error\": \"<line>\"} and exits 1."}},
    {"jobs", list_jobs, kListing, {"tarnwick gateway jobs [options]", "List job definitions.", kJsonAnswer}},
    {"job",
     get_job,
     kJobId,
     {"tarnwick gateway job --id <job_id> [options]", "Get a single job definition.", kJsonAnswer}},
    {"job-create",
     create_job,
     kJobDefinition,
     {"tarnwick gateway job-create --definition-json <json> [options]", "Create a job definition from JSON.",
      kDefinitionMembers}},
    {"job-update",
     update_job,
     kJobDefinition,
     {"tarnwick gateway job-update --definition-json <json> [options]",
      "Replace the job definition with the definition's id by the JSON given.", kDefinitionMembers}},
    {"job-run",
     run_job,
     kJobId,
     {"tarnwick gateway job-run --id <job_id> [options]", "Trigger a job definition.", kJsonAnswer}},
    {"job-cancel",
     cancel_plain,
     kJobId,
     {"tarnwick gateway job-cancel --id <job_id> [options]", "Cancel the active run for a job definition.",
      kJsonAnswer}},
    {"job-force-cancel",
     cancel_forced,
     kJobId,
     {"tarnwick gateway job-force-cancel --id <job_id> [options]",
      "Force-cancel the active run for a job definition.", kJsonAnswer}},
    {"job-runs",
     list_job_runs,
     kListing,
     {"tarnwick gateway job-runs [options]", "List job runs.", kJsonAnswer}},
    {"job-run-status",
     get_job_run,
     kJobRun,
     {"tarnwick gateway job-run-status --run-id <run_id> [options]",
      "Get a single job run with steps and artifacts.", kJsonAnswer}},
    {"runs", list_runs, kListing, {"tarnwick gateway runs [options]", "List agent runs.", kJsonAnswer}},
    {"run",
     get_run,
     kRunId,
     {"tarnwick gateway run --id <run_id> [options]", "Get a single run.", kJsonAnswer}},
    {"job-ask",
     ask_job,
     kJobAsk,
     {"tarnwick gateway job-ask --question <text> [options]", "Ask grounded questions over job artifacts.",
      kJsonAnswer}},
    {"channels",
     list_channels,
     kListing,
     {"tarnwick gateway channels [options]", "List channels.", kJsonAnswer}},
    {"channel",
     get_channel,
     kChannelId,
     {"tarnwick gateway channel --id <channel_id> [options]", "Get a single channel.", kJsonAnswer}},
    {"channel-configure",
     configure_channel,
     kChannelConfigure,
     {"tarnwick gateway channel-configure --id <channel_id> --config-json <json> [options]",
      "Configure a channel from JSON.", kJsonAnswer}},
    {"channel-start",
     start_channel,
     kChannelStart,
     {"tarnwick gateway channel-start --id <channel_id> --account <account> --config-json <json> [options]",
      "Start a channel account from JSON.", kJsonAnswer}},
    {"channel-stop",
     stop_channel,
     kChannelStop,
     {"tarnwick gateway channel-stop --id <channel_id> --account <account> [options]",
      "Stop a channel account.", kJsonAnswer}},
    {"health",
     check_health,
     kConnection,
     {"tarnwick gateway health [options]",
      "Check gateway health: prints its status, uptime, active sessions and pending requests.",
      "The four are plain lines on standard output. A failure is one Error log record, or with --json one\n"
      "JSON object {\"error\": \"<line>\"}; either exits 1."}},
};

const Word* find_word(std::string_view word) {
  for (const auto& w : kWords)
    if (w.word == word) return &w;
  return nullptr;
}

}  // namespace

bool is_client_word(std::string_view word) { return find_word(word) != nullptr; }

namespace {

// Checks the word's options against its table (printing its own help for --help), then runs it.
platform::Task<void> check_and_run(const Word* w, Args args) {
  const std::string command = "tarnwick gateway " + std::string(w->word);
  cmd::main::argument::check_options(args.subspan(1), command,
                                     cmd::main::argument::help_text(w->help, w->options), w->options);
  co_await w->entry(args);
}

}  // namespace

platform::Task<void> run_client_command(Args args) {
  const Word* w = args.empty() ? nullptr : find_word(args[0]);
  if (w == nullptr) co_return;
  // Every answer but connect's and health's lines is JSON: standard output holds it alone, and a failure
  // is one JSON object {"error": <line>} there, with no log record. connect and health tell a refusal or
  // a refused request as one Error record among their other lines, unless --json asks for the object.
  const bool json_answer = w->word != "connect" && w->word != "health";
  const bool json_failure = json_answer || has_flag(args, "--json");
  if (json_answer) internal::pino::console_to_standard_error();
  auto failure = co_await platform::failure_of(check_and_run(w, args));
  if (!failure) co_return;
  if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
  enum class Told { Rethrow, AsJson, AsRecord, AsLine } told = Told::Rethrow;
  std::string line;
  bool said_on_standard_error = false;
  try {
    std::rethrow_exception(failure);
  } catch (const gateway::client::NoAnswer& e) {
    // A gateway that did not answer in time, or an address where none listens, is said on standard error,
    // whatever the answer's form; a JSON answer's failure is the JSON object on standard output as well.
    line = e.text();
    said_on_standard_error = true;
    told = json_failure ? Told::AsJson : Told::AsLine;
  } catch (const gateway::client::NothingAnswers& e) {
    line = e.text();
    said_on_standard_error = true;
    told = json_failure ? Told::AsJson : Told::AsLine;
  } catch (const cmd::main::ExitStatus&) {
    told = Told::Rethrow;  // the help, printed: its status stands
  } catch (const cmd::main::CommandFailed& e) {
    line = e.text();
    told = json_failure ? Told::AsJson : Told::AsRecord;
  } catch (const cmd::main::argument::InvalidArgument& e) {
    line = e.message();
    told = json_failure ? Told::AsJson : Told::AsRecord;
  } catch (...) {
    // Any other failure (the transport's) is told by the program's entry as its one line, unless the
    // answer is JSON.
    if (json_failure) {
      line = tarnwick::failure_line(failure);
      told = Told::AsJson;
    }
  }
  if (told == Told::Rethrow) std::rethrow_exception(failure);
  if (said_on_standard_error)
    internal::pino::write_to_descriptor(STDERR_FILENO, platform::terminal::shown_line("tarnwick: " + line));
  if (told == Told::AsJson) {
    print_line(platform::json::write(platform::json::object{{"error", line}}));
  } else if (told == Told::AsRecord) {
    co_await command_logger().error(line);
  }
  throw cmd::main::ExitStatus(1);
}

}  // namespace cmd::gateway_command
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
