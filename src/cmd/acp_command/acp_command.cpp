#include "cmd/acp_command/acp_command.hpp"

namespace cmd::acp_command {

platform::Task<void> start(cmd::main::argument::Args) {
  throw platform::Failure("the acp command is not built yet");
  co_return;
}

}  // namespace cmd::acp_command
