#include "cmd/onboard_command/onboard_command.hpp"

namespace cmd::onboard_command {

platform::Task<void> start(cmd::main::argument::Args) {
  throw platform::Failure("the onboard command is not built yet");
  co_return;
}

}  // namespace cmd::onboard_command
