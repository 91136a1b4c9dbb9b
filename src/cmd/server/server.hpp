#pragma once
// Front end: the server command.

#include "cmd/main/argument/argument.hpp"
#include "internal/pino/logger.hpp"
#include "platform/async.hpp"

namespace cmd::server {

// The module logger "Server" (console, Info).
const internal::pino::Logger& logger();

platform::Task<void> start(cmd::main::argument::Args args);

}  // namespace cmd::server
