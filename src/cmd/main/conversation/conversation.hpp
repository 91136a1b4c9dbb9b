#pragma once
// Front ends: show one conversation, list conversations.

#include "cmd/main/argument/argument.hpp"
#include "platform/async.hpp"

namespace cmd::main::conversation {

platform::Task<void> show(cmd::main::argument::Args args);
platform::Task<void> list();

}  // namespace cmd::main::conversation
