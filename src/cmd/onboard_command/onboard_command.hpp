#pragma once
// Front end: the onboard command.

#include "cmd/main/argument/argument.hpp"
#include "platform/async.hpp"

namespace cmd::onboard_command {

platform::Task<void> start(cmd::main::argument::Args args);

}  // namespace cmd::onboard_command
