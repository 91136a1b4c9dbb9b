#include "cmd/server/server.hpp"

namespace cmd::server {

const internal::pino::Logger& logger() {
  static const internal::pino::Logger instance =
      internal::pino::logger("Server", internal::pino::Level::Info, internal::pino::Transport::console());
  return instance;
}

platform::Task<void> start(cmd::main::argument::Args) {
  throw platform::Failure("the server command is not built yet");
  co_return;
}

}  // namespace cmd::server
