#pragma once
// Front end: the evidence command.

#include "cmd/main/argument/argument.hpp"
#include "platform/loop/async.hpp"

namespace cmd::main::evidence {

platform::Task<void> start(cmd::main::argument::Args args);

}  // namespace cmd::main::evidence
