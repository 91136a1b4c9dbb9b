#pragma once
// The options of the interactive line-mode chat.

#include <optional>
#include <string>

#include "cmd/main/argument/argument.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace cmd::main::interactive {

struct Options {
  std::optional<std::string> prompt;    // --prompt, -p: the first message, run before the first read
  std::optional<std::string> model;     // --model, -m: the model selector (absent: chosen automatically)
  bool web_search = false;              // --web-search
  std::optional<std::string> log_file;  // --log-file
  std::optional<trelmont::uuid::Uuid> resume;  // --resume, -r: the conversation to continue
  bool tui = false;                            // --tui: hand over to the full-screen chat
};

// Reads the arguments left to right. A value option takes the next argument whatever it looks like, a later
// occurrence replaces an earlier one. Raises InvalidArgument carrying an unknown argument, a value option
// without its value, or "Invalid resume ID: '<value>' is not a valid UUID.".
Options parse_options(argument::Args args);

}  // namespace cmd::main::interactive
