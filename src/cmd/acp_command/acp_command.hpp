#pragma once
// Front end: the acp command.

#include "cmd/main/argument/argument.hpp"
#include "platform/async.hpp"

namespace cmd::acp_command {

platform::Task<void> start(cmd::main::argument::Args args);

}  // namespace cmd::acp_command
