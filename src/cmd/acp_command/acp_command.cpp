/*
 * Turns the words after `tarnwick acp` into help, the version, or a Codex target stored in the
 * configuration. start() checks the options that belong to the first word, then checks the words,
 * and for `add codex` hands the full argument list to add_codex_target(). That function loads the
 * config, combines it with the defaults, sets one entry under acp.targets and writes the document
 * back to the path it was loaded from. A failed write throws before the summary, so a printed
 * summary means the write raised nothing.
 */
#include "cmd/acp_command/acp_command.hpp"

#include "cmd/main/main.hpp"
#include "cmd/onboard_command/onboard_command.hpp"
#include "internal/buildinfo/version.hpp"
#include "oauth/codex/credentials.hpp"
#include "onboarding/config.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace cmd::acp_command {

namespace json = platform::json;
using onboard_command::parse_string_arg;
using onboarding::Json;
using platform::Task;

namespace {

// The last fallback for the workspace, after --workspace and the config. The layout functions
// decide the path, starting from the suite root that belongs to `home`.
std::string home_workspace(const std::string& home) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(home),
                                             "tarnwick", "workspace");
}

// Looks up agents.defaults.<key>. Each level is checked before it is entered, because get_object()
// requires a value that holds an object; a missing level or one of another type reads as not
// configured, not as an error.
std::optional<std::string> configured(const std::optional<Json>& config, const char* key) {
  if (!config || !config->is_object()) return std::nullopt;
  const auto* agents = config->get_object().if_contains("agents");
  if (!agents || !agents->is_object()) return std::nullopt;
  const auto* defaults = agents->get_object().if_contains("defaults");
  if (!defaults || !defaults->is_object()) return std::nullopt;
  return onboarding::json_string_field(*defaults, key);
}

}  // namespace

std::optional<std::string> configured_workspace_root(const std::optional<Json>& config) {
  return configured(config, "workspace");
}
std::optional<std::string> configured_agent_cwd(const std::optional<Json>& config) {
  return configured(config, "cwd");
}

Json default_config(const std::string& home) { return onboarding::default_config(home, std::nullopt, ""); }

Json codex_target_json(const std::string& label, const std::string& workspace, const std::string& target_cwd,
                       const std::string& model, const std::string& command) {
  json::object o;
  o["backend"] = "codex";
  o["label"] = label;
  o["cwd"] = target_cwd;
  o["workspace"] = workspace;
  o["command"] = command;
  // The subcommand is fixed and --command replaces the program alone, which is why the summary
  // prints the command followed by `exec`.
  o["args"] = json::array{"exec"};
  o["model"] = model;
  return o;
}

// The options and their defaults are also listed in kAddOptions, and the defaults themselves are
// applied in add_codex_target(); a changed default has to be changed in all three places.
std::string help_text() {
  const std::string display = trelmont::ostrane::product_display_artifact("tarnwick", "workspace");
  const std::string lines[] = {
      "Tarnwick ACP",
      "",
      "Usage: tarnwick acp <command> [options]",
      "",
      "Commands:",
      "  add codex     Add or update a Codex ACP target",
      "  version       Show version",
      "  help          Show this help message",
      "",
      "Options for `add codex`:",
      "  --home <dir>       Ostrane root (default: user home)",
      "  --cwd <dir>        Working directory for config discovery (default: current)",
      "  --id <target>      Target id (default: codex-main)",
      "  --label <text>     Target label (default: Codex <id>)",
      "  --workspace <dir>  ACP workspace path (default: config workspace or <home>/" + display + ")",
      "  --target-cwd <dir> ACP target cwd (default: config cwd or workspace)",
      "  --model <model>    Codex model (default: gpt-5)",
      "  --command <cmd>    Command to launch (default: codex)",
      "",
      "Example:",
      "  tarnwick acp add codex --home /path/to/OstraneRoot --workspace /path/to/OstraneRoot/" + display,
  };
  std::string text;
  for (const auto& line : lines) (text += line) += '\n';
  // Drops the newline after the last line, so the text ends with the example itself.
  text.pop_back();
  return text;
}

void print_help() { cmd::main::print_line(help_text()); }

// Takes the arguments by value, so they live in the coroutine's frame and stay valid across each
// co_await.
Task<void> add_codex_target(Arguments args) {
  std::string home = onboard_command::resolve_home(args);
  std::string cwd = onboard_command::resolve_cwd(args);
  auto loaded = co_await onboarding::load_config(home, cwd);
  // Without a loaded config the defaults alone become the document that is written.
  Json document =
      loaded.value ? onboarding::merge_missing(*loaded.value, default_config(home)) : default_config(home);
  std::string id = parse_string_arg(args, "--id").value_or("codex-main");
  // The fallback reads the loaded config and not `document`, so a value that only the defaults
  // supplied does not count as configured.
  std::string workspace =
      parse_string_arg(args, "--workspace")
          .value_or(configured_workspace_root(loaded.value).value_or(home_workspace(home)));
  // A configured cwd wins even over an explicit --workspace: with cwd /c in the config,
  // `--workspace /w` gives the target cwd /c. Without one, the target cwd is /w.
  std::string target_cwd =
      parse_string_arg(args, "--target-cwd").value_or(configured_agent_cwd(loaded.value).value_or(workspace));
  std::string model = parse_string_arg(args, "--model").value_or("gpt-5");
  std::string command = parse_string_arg(args, "--command").value_or("codex");
  // Follows the id when no label is given: `--id fast` gives "Codex fast".
  std::string label = parse_string_arg(args, "--label").value_or("Codex " + id);
  // Collects either cause, a document of the wrong shape or a failed write, so both end in the one
  // throw below with the same prefix.
  std::optional<std::string> failure;
  if (loaded.value && !loaded.value->is_object()) {
    // Placing the target would replace the whole document; refuse instead of discarding it.
    failure = loaded.path + " does not hold a JSON object; it was left unchanged";
  } else {
    // The id is passed as a path element of its own and not joined into a dotted string.
    document = onboarding::json_set_path(document, {"acp", "targets", id},
                                         codex_target_json(label, workspace, target_cwd, model, command));
    if (auto raised = co_await platform::failure_of(onboarding::write_config(loaded.path, document)))
      failure = platform::error_text(raised);
  }
  if (failure) throw cmd::main::CommandFailed("Failed to write ACP config: " + *failure);
  // The folders and names are any bytes: each line is shown through the terminal line writer, one line each.
  for (const std::string& line :
       {"Configured ACP target `" + id + "` in " + loaded.path, std::string("Backend: codex"),
        "Workspace: " + workspace, "CWD: " + target_cwd, "Command: " + command + " exec", "Model: " + model})
    cmd::main::print_line(line);
  // Missing credentials do not fail the command: the target is already written, and only this last
  // line differs.
  bool ready = co_await oauth::codex::credentials_exist_for_workspace_root(oauth::codex::get_home());
  if (ready)
    cmd::main::print_line("Codex credentials: ready");
  else
    cmd::main::print_line("Codex credentials: missing. Run `roza run cmd/main -- onboard auth codex --home " +
                          home + "`.");
}

namespace {

namespace argument = cmd::main::argument;

// The options of `add codex`, the only word that takes any.
constexpr argument::Option kAddOptions[] = {
    {"--home", true, {}, "<dir>", "Ostrane root (default: user home)"},
    {"--cwd", true, {}, "<dir>", "Working directory for config discovery (default: current)"},
    {"--id", true, {}, "<target>", "Target id (default: codex-main)"},
    {"--label", true, {}, "<text>", "Target label (default: Codex <id>)"},
    {"--workspace",
     true,
     {},
     "<dir>",
     "ACP workspace path (default: config workspace or <home>/<workspace>)"},
    {"--target-cwd", true, {}, "<dir>", "ACP target cwd (default: config cwd or workspace)"},
    {"--model", true, {}, "<model>", "Codex model (default: gpt-5)"},
    {"--command", true, {}, "<cmd>", "Command to launch (default: codex)"},
};

// Built on the first call and kept, so the returned reference stays valid. The option table is
// constexpr and cannot hold the display path found at run time; it says <workspace> instead, and
// the notes explain that word.
const std::string& add_help() {
  static const std::string text = [] {
    const std::string display = trelmont::ostrane::product_display_artifact("tarnwick", "workspace");
    const std::string notes =
        "<workspace> is " + display +
        ".\n\nExample:\n  tarnwick acp add codex --home /path/to/OstraneRoot --workspace "
        "/path/to/OstraneRoot/" +
        display;
    return argument::help_text(
        {"tarnwick acp add codex [options]", "Add or update a Codex ACP target in tarnwick.json.", notes},
        kAddOptions);
  }();
  return text;
}

}  // namespace

Task<void> start(cmd::main::argument::Args in) {
  // Keeps options and words together, because add_codex_target() looks its options up by name;
  // `checked.words` below only selects the command.
  Arguments args(in.begin(), in.end());
  // Handled before the option checks because --version and -v are in no option table here. Only a
  // lone argument matches, so `version --help` goes on to the checks.
  if (args.size() == 1 && (args[0] == "version" || args[0] == "--version" || args[0] == "-v")) {
    cmd::main::print_line(internal::buildinfo::version().to_string());
    co_return;
  }
  // Each word checks its own options and prints its own usage for --help; without a word, or with one
  // this command does not know, the command's usage is the help.
  const auto first = argument::first_word(in, kAddOptions);
  argument::Checked checked;
  if (first == "add") {
    checked = argument::check_options(in, "tarnwick acp add codex", add_help(), kAddOptions);
  } else if (first == "version") {
    // The empty span means that this word has no options of its own.
    checked = argument::check_options(in, "tarnwick acp version",
                                      argument::help_text({"tarnwick acp version", "Show version."}, {}),
                                      std::span<const argument::Option>());
  } else if (first == "help") {
    checked = argument::check_options(
        in, "tarnwick acp help",
        argument::help_text({"tarnwick acp help", "Show the ACP command's help."}, {}),
        std::span<const argument::Option>());
  } else {
    // Still passes the options of `add`, so that with no known word the folder after --home can be
    // told from a word.
    checked = argument::check_options(in, "tarnwick acp", help_text(), kAddOptions);
  }
  const auto& words = checked.words;
  if (words.empty() || (words.size() == 1 && words[0] == "help")) co_return print_help();
  // A lone `help` has returned above, so a second word exists here: `acp help add` is refused
  // naming "add".
  if (words[0] == "help") argument::refuse_extra("tarnwick acp help", words[1]);
  if (words[0] == "version") {
    if (words.size() > 1) argument::refuse_extra("tarnwick acp version", words[1]);
    cmd::main::print_line(internal::buildinfo::version().to_string());
    co_return;
  }
  // The order of these checks keeps the indexing valid. For a bare `acp add` there is no words[1],
  // so refuse_missing() must not return; the kind is compared only after that, and a third word is
  // looked for last.
  if (words[0] != "add") argument::refuse_word("tarnwick acp", words[0]);
  if (words.size() < 2) argument::refuse_missing("tarnwick acp add", "a target kind (codex)");
  if (words[1] != "codex") argument::refuse_word("tarnwick acp add", words[1]);
  if (words.size() > 2) argument::refuse_extra("tarnwick acp add codex", words[2]);
  co_await add_codex_target(args);
}

}  // namespace cmd::acp_command
