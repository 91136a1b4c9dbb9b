#include "cmd/main/main.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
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
#include "cmd/main/tui/tui.hpp"
#include "cmd/onboard_command/onboard_command.hpp"
#include "cmd/server/server.hpp"
#include "internal/buildinfo/version.hpp"
#include "internal/pino/logger.hpp"
#include "onboarding/services.hpp"
#include "scrivel/http/daemon.hpp"
#include "tarnwick/startup.hpp"
#include "trelmont/os/os.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace cmd::main {

void print_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void initialize_module_values(int argc, char** argv) {
  tarnwick::initialize_module_values(argc, argv);
  (void)scrivel::logger();
  (void)server::logger();
}

using argument::Args;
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

platform::Task<void> dispatch(const std::vector<std::string>& argv) {
  Args all(argv);
  // Servers derive their connection limits from the descriptor limit: use all the system allows.
  trelmont::os::raise_descriptor_limit();
  // The web tools' and logins' settings of the user's configuration apply to every command.
  if (const char* home = std::getenv("HOME"); home && *home) co_await onboarding::load_service_settings(home);
  if (argv.size() <= 1) {
    co_await interactive::interactive(Args{});
    co_return;
  }
  const std::string& word = argv[1];
  if (argv.size() == 2 && word == "conversations") {
    co_await conversation::list();
    co_return;
  }
  if (argv.size() == 2 && word == "version") {
    print_line(internal::buildinfo::version().to_string());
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
  co_await interactive::interactive(all.subspan(1));
}

}  // namespace cmd::main
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
