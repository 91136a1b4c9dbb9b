#pragma once
// Front end: the interactive chat.

#include "cmd/main/argument/argument.hpp"
#include "platform/loop/async.hpp"

namespace cmd::main::interactive {

platform::Task<void> interactive(cmd::main::argument::Args args);

}  // namespace cmd::main::interactive
