#pragma once
// Front end: the exec command.

#include "cmd/main/argument/argument.hpp"
#include "platform/async.hpp"

namespace cmd::main::exec {

platform::Task<void> exec(cmd::main::argument::Args args);

}  // namespace cmd::main::exec
