#pragma once
// Front end: the full-screen chat.

#include "cmd/main/argument/argument.hpp"
#include "platform/async.hpp"

namespace cmd::main::tui {

platform::Task<void> tui_interactive(cmd::main::argument::Args args);

}  // namespace cmd::main::tui
