#include "cmd/main/conversation/conversation.hpp"

namespace cmd::main::conversation {

platform::Task<void> show(cmd::main::argument::Args) {
  throw platform::Failure("the conversation command is not built yet");
  co_return;
}

platform::Task<void> list() {
  throw platform::Failure("the conversations command is not built yet");
  co_return;
}

}  // namespace cmd::main::conversation
