#include "cmd/main/exec/exec.hpp"

namespace cmd::main::exec {

platform::Task<void> exec(cmd::main::argument::Args) {
  throw platform::Failure("the exec command is not built yet");
  co_return;
}

}  // namespace cmd::main::exec
