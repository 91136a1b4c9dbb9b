/*
 * Gives the daemon code one console logger at Info level, built on the first call to logger() and
 * shared by later callers.
 */
#include "cmd/daemon/daemon.hpp"

namespace cmd::daemon {

const internal::pino::Logger& logger() {
  static const internal::pino::Logger instance =
      internal::pino::logger("Daemon", internal::pino::Level::Info, internal::pino::Transport::console());
  return instance;
}

platform::Task<void> start(cmd::main::argument::Args) {
  throw platform::Failure("the daemon command is not built yet");
  co_return;
}

}  // namespace cmd::daemon
