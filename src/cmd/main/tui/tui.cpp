#include "cmd/main/tui/tui.hpp"

namespace cmd::main::tui {

platform::Task<void> tui_interactive(cmd::main::argument::Args) {
  throw platform::Failure("the full-screen chat is not built yet");
  co_return;
}

}  // namespace cmd::main::tui
