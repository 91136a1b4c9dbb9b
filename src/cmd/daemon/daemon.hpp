#pragma once
// Front end: the daemon command.

#include "cmd/main/argument/argument.hpp"
#include "internal/pino/logger.hpp"
#include "platform/async.hpp"

namespace cmd::daemon {

// The module logger "Daemon" (console, Info).
const internal::pino::Logger& logger();

platform::Task<void> start(cmd::main::argument::Args args);

}  // namespace cmd::daemon
