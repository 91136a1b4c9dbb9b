#pragma once
// Front end: the flow-adapter command.

#include "cmd/main/argument/argument.hpp"
#include "platform/async.hpp"

namespace cmd::main::flow_adapter {

platform::Task<void> run(cmd::main::argument::Args args);

}  // namespace cmd::main::flow_adapter
