#include "cmd/main/proposal/proposal.hpp"

namespace cmd::main::proposal {

platform::Task<void> start(cmd::main::argument::Args) {
  throw platform::Failure("the proposal command is not built yet");
  co_return;
}

}  // namespace cmd::main::proposal
