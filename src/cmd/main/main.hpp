#pragma once
// The top-level command table: the first command-line word chooses one front end.

#include <string>
#include <vector>

#include "platform/async.hpp"

namespace cmd::main {

// Dispatches the argument vector (program path first) to its front end and waits for it.
platform::Task<void> dispatch(const std::vector<std::string>& argv);

}  // namespace cmd::main
