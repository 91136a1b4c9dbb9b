#include "cmd/gateway_command/gateway_command.hpp"

namespace cmd::gateway_command {

platform::Task<void> start(cmd::main::argument::Args) {
  throw platform::Failure("the gateway command is not built yet");
  co_return;
}

}  // namespace cmd::gateway_command
