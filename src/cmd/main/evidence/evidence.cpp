#include "cmd/main/evidence/evidence.hpp"

namespace cmd::main::evidence {

platform::Task<void> start(cmd::main::argument::Args) {
  throw platform::Failure("the evidence command is not built yet");
  co_return;
}

}  // namespace cmd::main::evidence
