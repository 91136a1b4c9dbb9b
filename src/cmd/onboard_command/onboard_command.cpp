#include "cmd/onboard_command/onboard_command.hpp"

#include <algorithm>
#include <charconv>

#include "cmd/main/main.hpp"
#include "internal/buildinfo/version.hpp"
#include "internal/pino/logger.hpp"
#include "onboarding/models.hpp"
#include "trelmont/os/os.hpp"

namespace cmd::onboard_command {

namespace json = platform::json;
using platform::Task;

namespace {

bool has(const Arguments& args, const std::string& word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// Every report names folders, paths and model ids, which are any bytes: each line goes through the terminal
// line writer, so a name's controls are shown, never obeyed.
void print(const std::string& text) { cmd::main::print_line(text); }
void print_json(const json::value& v) { print(json::write_pretty(v)); }

}  // namespace

std::optional<std::int32_t> parse_int_arg(const Arguments& args, const std::string& flag) {
  auto text = parse_string_arg(args, flag);
  if (!text || text->empty()) return std::nullopt;
  const char* begin = text->data();
  const char* end = begin + text->size();
  if (*begin == '+') ++begin;  // an explicit plus sign is a sign too
  std::int32_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

onboarding::OnboardingOptions resolve_options(const Arguments& args) {
  std::optional<bool> feishu;
  if (has(args, "--enable-feishu"))
    feishu = true;
  else if (has(args, "--disable-feishu"))
    feishu = false;
  return onboarding::onboarding_options(
      parse_string_arg(args, "--model"), parse_string_arg(args, "--agent-cwd"),
      parse_string_arg(args, "--workspace"), parse_int_arg(args, "--gateway-port"),
      parse_string_arg(args, "--gateway-token"), feishu, parse_string_arg(args, "--feishu-app-id"),
      parse_string_arg(args, "--feishu-app-secret"));
}

std::string normalize_switch_target(const std::string& target) {
  std::string t = onboarding::trim(target);
  if (t == "codex") return "codex/gpt-5.6-sol";
  if (t == "copilot") return "copilot/gpt-5.2";
  return t;
}

namespace {

std::string help_text() {
  static const char* const kLines[] = {
      "Tarnwick onboarding",
      "",
      "Usage: tarnwick onboard <command> [options]",
      "",
      "Commands:",
      "  status         Show current onboarding status",
      "  doctor         Alias for status",
      "  models         List configured provider/model choices",
      "  auth           Show or manage Codex/Copilot OAuth",
      "  init           Create or update config and workspace files",
      "  configure      Alias for init with explicit config choices",
      "  switch         Change the primary model quickly",
      "  print-config   Print the config template with optional overrides",
      "  version        Show version",
      "",
      "Options:",
      "  --home <dir>   Ostrane root (default: user home)",
      "  --cwd <dir>    Working directory (default: current)",
      "  --model <id>   Set agents.defaults.model.primary (for example: bailian/qwen3.5-plus)",
      "  --agent-cwd <dir>        Set agents.defaults.cwd",
      "  --workspace <dir>        Set agents.defaults.workspace",
      "  --gateway-port <port>    Set gateway.port",
      "  --gateway-token <token>  Set gateway.auth.token",
      "  --enable-feishu          Enable channels.feishu",
      "  --disable-feishu         Disable channels.feishu",
      "  --feishu-app-id <id>     Set channels.feishu.appId",
      "  --feishu-app-secret <s>  Set channels.feishu.appSecret",
      "  --json         Print JSON instead of text",
      "",
      "Auth:",
      "  tarnwick onboard auth status",
      "  tarnwick onboard auth codex",
      "  tarnwick onboard auth copilot",
      "  tarnwick onboard auth logout codex",
      "  tarnwick onboard auth logout copilot",
      "",
      "Switch:",
      "  tarnwick onboard switch codex",
      "  tarnwick onboard switch copilot/gpt-5.2",
  };
  std::string text;
  for (const char* line : kLines) (text += line) += '\n';
  text.pop_back();
  return text;
}

using cmd::main::argument::Help;
using cmd::main::argument::Option;
using cmd::main::argument::Word;

// Every option of the command, for finding the word before its own table is known.
constexpr Option kOptions[] = {
    {"--home", true},
    {"--cwd", true},
    {"--model", true},
    {"--agent-cwd", true},
    {"--workspace", true},
    {"--gateway-port", true},
    {"--gateway-token", true},
    {"--enable-feishu"},
    {"--disable-feishu"},
    {"--feishu-app-id", true},
    {"--feishu-app-secret", true},
    {"--json"},
};

constexpr Option kHome = {"--home", true, {}, "<dir>", "Ostrane root (default: user home)"};
constexpr Option kCwd = {"--cwd", true, {}, "<dir>", "Working directory (default: current)"};
constexpr Option kJson = {"--json", false, {}, {}, "Print JSON instead of text"};
constexpr Option kJsonFailure = {
    "--json", false, {}, {}, "Print a failure as one JSON object {\"error\": ...}"};
#define TW_SETTERS                                                                                           \
  Option{                                                                                                    \
      "--model", true, {}, "<id>", "Set agents.defaults.model.primary (for example: bailian/qwen3.5-plus)"}, \
      Option{"--agent-cwd", true, {}, "<dir>", "Set agents.defaults.cwd"},                                   \
      Option{"--workspace", true, {}, "<dir>", "Set agents.defaults.workspace"},                             \
      Option{"--gateway-port", true, {}, "<port>", "Set gateway.port"},                                      \
      Option{"--gateway-token", true, {}, "<token>", "Set gateway.auth.token"},                              \
      Option{"--enable-feishu", false, {}, {}, "Enable channels.feishu"},                                    \
      Option{"--disable-feishu", false, {}, {}, "Disable channels.feishu"},                                  \
      Option{"--feishu-app-id", true, {}, "<id>", "Set channels.feishu.appId"},                              \
      Option{"--feishu-app-secret", true, {}, "<s>", "Set channels.feishu.appSecret"}

constexpr Option kReport[] = {kHome, kCwd, kJson};
constexpr Option kAuth[] = {
    kHome,
    {"--cwd", true, {}, "<dir>", "Working directory, for codex and copilot (default: current)"},
    {"--json", false, {}, {}, "Print JSON instead of text (status, codex, copilot)"}};
constexpr Option kInit[] = {kHome, kCwd, TW_SETTERS, kJson};
constexpr Option kSwitch[] = {kHome, kCwd, kJsonFailure};
constexpr Option kPrintConfig[] = {kHome, TW_SETTERS, kJsonFailure};
#undef TW_SETTERS

// The words, each with the options it takes.
constexpr Word kWords[] = {
    {"status",
     kReport,
     {"tarnwick onboard status [options]",
      "Show current onboarding status: the configuration, the workspace, the models, the gateway token and\n"
      "the logins, and what to do about each problem."}},
    {"doctor", kReport, {"tarnwick onboard doctor [options]", "Alias for status."}},
    {"models", kReport, {"tarnwick onboard models [options]", "List configured provider/model choices."}},
    {"auth",
     kAuth,
     {"tarnwick onboard auth [status | codex | copilot | logout <codex | copilot>] [options]",
      "Show or manage Codex/Copilot OAuth: status (the default) shows the logins, codex and copilot log in\n"
      "and make their default model the primary one, logout removes a login."}},
    {"init",
     kInit,
     {"tarnwick onboard init [options]",
      "Create or update config and workspace files: what tarnwick.json holds is kept, the options given\n"
      "are set on top."}},
    {"configure",
     kInit,
     {"tarnwick onboard configure [options]", "Alias for init with explicit config choices."}},
    {"switch",
     kSwitch,
     {"tarnwick onboard switch <model> [options]",
      "Change the primary model quickly. <model> is a provider/model id some provider offers (tarnwick\n"
      "onboard models lists them), or codex or copilot for their default models."}},
    {"print-config",
     kPrintConfig,
     {"tarnwick onboard print-config [options]",
      "Print the config template with optional overrides; nothing is written."}},
    {"version", {}, {"tarnwick onboard version", "Show version."}},
};

// Refuses a word after the ones `command` takes.
void refuse_extra(const std::vector<std::string>& words, std::size_t taken, const std::string& command) {
  if (words.size() > taken) cmd::main::argument::refuse_extra(command, words[taken]);
}

}  // namespace

void print_help() { print(help_text()); }

Task<void> show_status(Arguments args) {
  auto logger =
      internal::pino::logger("onboard", internal::pino::Level::Info, internal::pino::Transport::console());
  auto status = co_await onboarding::collect_status(resolve_home(args), resolve_cwd(args));
  if (has(args, "--json"))
    print_json(status.to_json());
  else
    print(onboarding::render_status(status));
  if (!status.issues.empty()) co_await logger.log(internal::pino::Level::Warn, "Onboarding is incomplete");
}

Task<void> show_models(Arguments args) {
  auto models = co_await onboarding::discover_models(resolve_home(args), resolve_cwd(args));
  if (has(args, "--json")) {
    json::array a;
    for (const auto& m : models) a.emplace_back(m);
    print_json(a);
  } else {
    print(onboarding::render_model_list(models));
  }
}

Task<void> run_auth(Arguments args) {
  std::string verb = args.size() > 1 ? args[1] : "status";
  if (verb == "status") {
    auto status = co_await onboarding::collect_auth_status(resolve_home(args));
    if (has(args, "--json"))
      print_json(status.to_json());
    else
      print(onboarding::render_auth_status(status));
    co_return;
  }
  if (verb == "codex" || verb == "copilot") {
    std::string home = resolve_home(args), cwd = resolve_cwd(args);
    std::string message;
    if (auto failure = co_await platform::failure_of(
            [&]() -> Task<void> { message = co_await onboarding::start_auth_flow(verb, home); }))
      throw cmd::main::CommandFailed(std::string(verb == "codex" ? "Codex" : "Copilot") +
                                     " OAuth failed: " + platform::error_text(failure));
    std::string model = normalize_switch_target(verb);
    auto result = co_await onboarding::set_config_options(home, cwd, onboarding::onboarding_options(model));
    if (has(args, "--json")) {
      json::object o;
      o["auth"] = message;
      o["primary_model_updated"] = true;
      o["primary_model"] = model;
      o["onboarding"] = result.to_json();
      print_json(o);
    } else {
      print(message);
      print("Primary model updated to " + model + " via onboard auth.");
      print("");
      print(onboarding::render_bootstrap_result(result));
    }
    co_return;
  }
  if (verb == "logout" && args.size() > 2) {
    const std::string& provider = args[2];
    if (provider != "codex" && provider != "copilot")
      throw cmd::main::CommandFailed("Unknown auth provider `" + provider +
                                     "`; the providers are codex and copilot");
    std::optional<std::string> text;
    if (auto failure =
            co_await platform::failure_of(onboarding::clear_auth(provider, resolve_home(args)), text))
      throw cmd::main::CommandFailed("Failed to clear " + provider +
                                     " auth: " + platform::error_text(failure));
    print(*text);
    co_return;
  }
  if (verb == "logout")
    cmd::main::argument::refuse_missing("tarnwick onboard auth logout", "a provider (codex or copilot)");
  cmd::main::argument::refuse_word("tarnwick onboard auth", verb);
}

Task<void> apply_onboarding(Arguments args) {
  auto result = co_await onboarding::bootstrap_with_options(resolve_home(args), resolve_cwd(args),
                                                            resolve_options(args));
  if (has(args, "--json"))
    print_json(result.to_json());
  else
    print(onboarding::render_bootstrap_result(result));
}

Task<void> switch_model(Arguments args) {
  if (args.size() < 2 || onboarding::trim(args[1]).empty())
    cmd::main::argument::refuse_missing("tarnwick onboard switch", "a model (for example: copilot/gpt-5.2)");
  std::string model = normalize_switch_target(args[1]);
  // Only a model some provider offers: a misspelt one would leave every chat without a model.
  std::optional<std::vector<std::string>> known;
  // A failure is the configuration's fault: told below.
  (void)co_await platform::failure_of(onboarding::discover_models(resolve_home(args), resolve_cwd(args)),
                                      known);
  if (known && !onboarding::offered_model(*known, model)) {
    std::string list;
    for (const auto& k : *known) list += (list.empty() ? "" : ", ") + k;
    throw cmd::main::CommandFailed("No provider offers the model " + model + "; the known models are: " +
                                   list + " (tarnwick onboard models lists them)");
  }
  auto result = co_await onboarding::set_config_options(resolve_home(args), resolve_cwd(args),
                                                        onboarding::onboarding_options(model));
  print(onboarding::render_bootstrap_result(result));
}

void print_config(const Arguments& args) {
  print(onboarding::render_config_with_options(resolve_home(args), resolve_options(args)));
}

Task<void> start(cmd::main::argument::Args in) {
  if (in.size() == 1 && (in[0] == "--version" || in[0] == "-v")) {
    print(internal::buildinfo::version().to_string());
    co_return;
  }
  // A word's options are checked against its own table, and its --help prints its own usage; without a
  // word (or with one the command does not have) the whole help.
  const auto named = cmd::main::argument::first_word(in, kOptions);
  const Word* known = named ? find_word(kWords, *named) : nullptr;
  auto checked = known ? cmd::main::argument::check_options(
                             in, "tarnwick onboard " + std::string(known->word),
                             cmd::main::argument::help_text(known->help, known->options), known->options)
                       : cmd::main::argument::check_options(in, "tarnwick onboard", help_text(), kOptions);
  const std::vector<std::string>& words = checked.words;
  // The words first, then the options: each subcommand finds its words at their places.
  Arguments args = words;
  args.insert(args.end(), checked.options.begin(), checked.options.end());
  // No arguments at all is the status; options without a command, the help.
  if (in.empty()) co_return co_await show_status(args);
  if (words.empty()) co_return print_help();
  const std::string& first = words[0];
  const std::string command = "tarnwick onboard " + first;
  if (first == "status" || first == "doctor") {
    refuse_extra(words, 1, command);
    co_return co_await show_status(args);
  }
  if (first == "models") {
    refuse_extra(words, 1, command);
    co_return co_await show_models(args);
  }
  if (first == "auth") {
    const bool logout = words.size() > 1 && words[1] == "logout";
    refuse_extra(words, logout ? 3 : 2, command + (words.size() > 1 ? " " + words[1] : ""));
    co_return co_await run_auth(args);
  }
  if (first == "init" || first == "configure") {
    refuse_extra(words, 1, command);
    co_return co_await apply_onboarding(args);
  }
  if (first == "switch") {
    refuse_extra(words, 2, command);
    co_return co_await switch_model(args);
  }
  if (first == "print-config") {
    refuse_extra(words, 1, command);
    co_return print_config(args);
  }
  if (first == "version") {
    refuse_extra(words, 1, command);
    print(internal::buildinfo::version().to_string());
    co_return;
  }
  if (first == "help") co_return print_help();
  cmd::main::argument::refuse_word("tarnwick onboard", first);
}

}  // namespace cmd::onboard_command
