#pragma once
// The top-level command table: the first command-line word chooses one front end.

#include <string>
#include <vector>

#include "platform/async.hpp"

namespace cmd::main {

// Gives every module-level value its initial value, once, on the main thread, before the event loop runs a
// task: the program's below the front ends (tarnwick::initialize_module_values), then the front ends' own
// (their loggers).
void initialize_module_values(int argc, char** argv);

// Dispatches the argument vector (program path first) to its front end and waits for it.
platform::Task<void> dispatch(const std::vector<std::string>& argv);

}  // namespace cmd::main
