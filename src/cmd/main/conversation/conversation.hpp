#pragma once
// Front ends over the conversation store of the user's home: `conversation <id> [--output <file.md>]` shows
// one conversation or exports it as Markdown; `conversations` lists every stored conversation with a summary.
// Neither changes a stored conversation.

#include "cmd/main/argument/argument.hpp"
#include "platform/loop/async.hpp"

namespace cmd::main::conversation {

platform::Task<void> show(cmd::main::argument::Args args);
platform::Task<void> list();

}  // namespace cmd::main::conversation
