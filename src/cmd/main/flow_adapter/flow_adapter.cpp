#include "cmd/main/flow_adapter/flow_adapter.hpp"

namespace cmd::main::flow_adapter {

platform::Task<void> run(cmd::main::argument::Args) {
  throw platform::Failure("the flow-adapter command is not built yet");
  co_return;
}

}  // namespace cmd::main::flow_adapter
