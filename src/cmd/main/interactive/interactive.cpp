#include "cmd/main/interactive/interactive.hpp"

namespace cmd::main::interactive {

platform::Task<void> interactive(cmd::main::argument::Args) {
  throw platform::Failure("the interactive chat is not built yet");
  co_return;
}

}  // namespace cmd::main::interactive
