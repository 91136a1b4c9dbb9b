#pragma once
// Front end: the proposal command.

#include "cmd/main/argument/argument.hpp"
#include "platform/loop/async.hpp"

namespace cmd::main::proposal {

platform::Task<void> start(cmd::main::argument::Args args);

}  // namespace cmd::main::proposal
