#pragma once
// Front end: the exec command. Runs one prompt, read from a file, through a fresh agent with the full
// built-in tool set; prints only its start line and records the whole run in a new log file.

#include <string>

#include "cmd/main/argument/argument.hpp"
#include "platform/loop/async.hpp"

namespace cmd::main::exec {

struct ExecOptions {
  std::string prompt_file;
  std::string log_file = "logs.jsonl";
  std::string model;

  // "--prompt-file" path, "--log-file" path, "--model"/"-m" selector, in pairs; a later pair replaces an
  // earlier one. Raises argument::InvalidArgument with the message for the user.
  static ExecOptions parse(argument::Args args);
  // Resolves the model, reads the prompt, creates the log file (it must not exist), runs one turn.
  platform::Task<void> run(std::string cwd) const;
};

platform::Task<void> exec(argument::Args args);

}  // namespace cmd::main::exec
