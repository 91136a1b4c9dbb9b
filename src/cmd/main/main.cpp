#include "cmd/main/main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "cmd/acp_command/acp_command.hpp"
#include "cmd/daemon/daemon.hpp"
#include "cmd/gateway_command/gateway_command.hpp"
#include "cmd/main/conversation/conversation.hpp"
#include "cmd/main/evidence/evidence.hpp"
#include "cmd/main/exec/exec.hpp"
#include "cmd/main/flow_adapter/flow_adapter.hpp"
#include "cmd/main/interactive/interactive.hpp"
#include "cmd/main/proposal/proposal.hpp"
#include "cmd/main/tui/held_errors.hpp"
#include "cmd/main/tui/tui.hpp"
#include "cmd/onboard_command/onboard_command.hpp"
#include "cmd/server/server.hpp"
#include "internal/buildinfo/version.hpp"
#include "internal/pino/logger.hpp"
#include "onboarding/services.hpp"
#include "platform/loop/termination.hpp"
#include "platform/process/supervisor.hpp"
#include "platform/text/shown.hpp"
#include "scrivel/http/daemon.hpp"
#include "tarnwick/startup.hpp"
#include "trelmont/fsx/private_folder.hpp"
#include "trelmont/os/os.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace cmd::main {

// The text and then a line feed of its own, as the command always printed it: a text that ends with a line
// feed (a receipt file's bytes) is followed by an empty line, which the writer keeps only when it is given
// one.
void print_line(const std::string& text) { platform::terminal::say_lines(stdout, text + "\n"); }

bool is_refusal(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const trelmont::fsx::RefusedEntry&) {
    return true;
  } catch (const trelmont::os::NoHome&) {
    return true;
  } catch (...) {  // any other failure is no refusal
    return false;
  }
}

void print_failure_line(const std::string& text, std::exception_ptr failure) {
  platform::terminal::say(is_refusal(failure) ? stderr : stdout, text);
}

std::exception_ptr port_in_use_or(std::exception_ptr failure, std::int32_t port) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::OsError& e) {
    if (e.code() == EADDRINUSE && (e.operation() == "bind" || e.operation() == "listen"))
      return std::make_exception_ptr(
          CommandFailed("Port " + std::to_string(port) +
                        " is already in use by another program: stop it, or choose "
                        "another port with --port"));
  } catch (...) {
    // Any other failure is ignored here: it is returned unchanged.
  }
  return failure;
}

void require_terminal(std::string_view command) {
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) return;
  throw CommandFailed(std::string(command) +
                      " needs a terminal for its input and output; to run a prompt without one, use "
                      "`tarnwick exec --prompt-file <file> --model <id>`");
}

platform::Task<void> exit_for_signal(std::optional<::internal::pino::Logger> logger, std::string event,
                                     int signal) {
  if (logger) {
    ::internal::pino::Fields fields;
    fields["signal"] = signal;
    co_await logger->warn(std::move(event), std::move(fields));
  }
  throw ExitStatus(platform::termination::exit_status_for(signal));
}

void initialize_module_values(int argc, char** argv) {
  tarnwick::initialize_module_values(argc, argv);
  // The supervisor's private copy (where no memory file may be executed) is kept in the home's product
  // folder, each folder on the way walked without following a link, the last one 0700.
  platform::process::supervisor::set_private_copy_folder([] {
    using trelmont::fsx::LooseFolder;
    const auto folder =
        trelmont::fsx::PrivateFolder::open(trelmont::os::home(), {".ostrane", "products", "tarnwick"},
                                           {.create = true, .loose = LooseFolder::Keep})
            .child("supervisor", {.create = true, .loose = LooseFolder::Refuse});
    const int fd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) throw platform::OsError(errno, "open", folder.path());
    return platform::process::supervisor::CopyFolder{fd, folder.path()};
  });
  (void)scrivel::logger();
  (void)server::logger();
}

using argument::Args;
using argument::Option;

namespace {

constexpr std::string_view kUsage =
    "Tarnwick - terminal coding agent\n"
    "\n"
    "Usage: tarnwick [options]             Chat in the terminal\n"
    "       tarnwick <command> [options]\n"
    "\n"
    "Chat options:\n"
    "  -p, --prompt <text>   First message, sent before the first read\n"
    "  -m, --model <id>      Model to use (for example: openai/gpt-5)\n"
    "  -r, --resume <id>     Continue a saved conversation\n"
    "  --log-file <path>     Write the chat's log records to <path>\n"
    "  --web-search          Give the agent the web search tool\n"
    "  --tui                 Use the full-screen chat\n"
    "\n"
    "Commands:\n"
    "  exec           Run one prompt from a file, without a terminal\n"
    "  tui            Full-screen chat\n"
    "  conversations  List saved conversations\n"
    "  conversation   Show or export one conversation\n"
    "  gateway        Long-running agent service (chat channels, jobs)\n"
    "  daemon         Coding daemon with journals\n"
    "  server         Task server for one conversation\n"
    "  onboard        Configuration, models and logins\n"
    "  acp            ACP targets\n"
    "  proposal       Import and run external proposal packets\n"
    "  flow-adapter   Execute, attest or review flow requests\n"
    "  evidence       Validate an evidence dossier\n"
    "  version        Show version (also --version)\n"
    "  help           Show this help message\n"
    "\n"
    "Run `tarnwick <command> --help` for a command's options.";

constexpr std::initializer_list<Option> kChatOptions = {
    {"--prompt", true, "-p"}, {"--model", true, "-m"}, {"--resume", true, "-r"},
    {"--log-file", true},     {"--web-search"},        {"--tui"},
};

}  // namespace

using FrontEnd = platform::Task<void> (*)(Args);

static const std::unordered_map<std::string_view, FrontEnd>& command_table() {
  static const std::unordered_map<std::string_view, FrontEnd> table = {
      {"tui", tui::tui_interactive},
      {"exec", exec::exec},
      {"conversation", conversation::show},
      {"flow-adapter", flow_adapter::run},
      {"evidence", evidence::start},
      {"proposal", proposal::start},
      {"onboard", onboard_command::start},
      {"acp", acp_command::start},
      {"gateway", gateway_command::start},
      {"daemon", daemon::start},
      {"server", server::start},
  };
  return table;
}

namespace {

// Whether the command is the full-screen chat (`tui`, or the chat with --tui).
bool full_screen_chat(const std::vector<std::string>& argv) {
  if (argv.size() <= 1) return false;
  if (argv[1] == "tui") return true;
  if (!argv[1].starts_with("-")) return false;
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == "--tui") return true;
  return false;
}

// Whether the command reads the home: every command but the help, a command's --help and the version,
// which print what the program holds and read nothing (not even the home's settings).
bool reads_the_home(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == "--help" || argv[i] == "-h") return false;
  if (argv.size() == 2 && (argv[1] == "version" || argv[1] == "--version")) return false;
  return argv.size() <= 1 || argv[1] != "help";
}

}  // namespace

platform::Task<void> dispatch(const std::vector<std::string>& argv) {
  Args all(argv);
  // The full-screen chat shows what is said on standard error before its screen is up in its notice area.
  std::optional<tui::HeldErrors> held;
  if (full_screen_chat(argv)) held.emplace();
  // Nothing of the home is read before its product folder passed the check: another user's link or folder
  // on the way, or one others may write, ends the command here with one line naming it. (A command given
  // another home with --home checks that one too, as it resolves it.)
  const bool reads_home = reads_the_home(argv);
  // A home that cannot be used (HOME empty or relative, none to be found, a folder that is not there) ends
  // it here with one line on standard error too: the working folder never stands in for it, and no command
  // goes on to tell it as a failure of its own (a realpath of the home) or as a status with nothing in it.
  const std::string home = reads_home ? trelmont::os::existing_home() : std::string();
  if (reads_home) argument::check_home_product_folder(home);
  // Servers derive their connection limits from the descriptor limit: use all the system allows.
  trelmont::os::raise_descriptor_limit();
  // The web tools' and logins' settings of the user's configuration apply to every command.
  if (reads_home) co_await onboarding::load_service_settings(home);
  if (argv.size() <= 1) {
    co_await interactive::interactive(Args{});
    co_return;
  }
  const std::string& word = argv[1];
  if (word == "help") {
    print_line(std::string(kUsage));
    co_return;
  }
  // --version is the word version, as it is for the commands that have words.
  if (word == "conversations" || word == "version" || word == "--version") {
    const bool version = word != "conversations";
    const std::string command = version ? "tarnwick version" : "tarnwick conversations";
    argument::check_options(all.subspan(2), command,
                            version ? "Usage: tarnwick version\n\nPrints the version."
                                    : "Usage: tarnwick conversations\n\nLists the saved conversations.",
                            {});
    if (argv.size() > 2) argument::refuse_extra(command, argv[2]);
    if (version)
      print_line(internal::buildinfo::version().to_string());
    else
      co_await conversation::list();
    co_return;
  }
  auto& table = command_table();
  if (auto it = table.find(word); it != table.end()) {
    // A command asked for JSON keeps standard output for it: the log records written meanwhile go to
    // standard error.
    for (const std::string& a : all.subspan(2))
      if (a == "--json") ::internal::pino::console_to_standard_error();
    co_await it->second(all.subspan(2));
    co_return;
  }
  // The chat takes options only: any other first word is a command this program does not have.
  if (!word.starts_with("-")) argument::refuse_word("tarnwick", word);
  argument::check_options(all.subspan(1), "tarnwick", kUsage, kChatOptions);
  co_await interactive::interactive(all.subspan(1));
}

}  // namespace cmd::main
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
