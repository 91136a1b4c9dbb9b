#pragma once
// Front end: the gateway command.

#include "cmd/main/argument/argument.hpp"
#include "platform/async.hpp"

namespace cmd::gateway_command {

platform::Task<void> start(cmd::main::argument::Args args);

}  // namespace cmd::gateway_command
