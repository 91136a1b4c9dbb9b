#pragma once
// The top-level command table: the first command-line word chooses one front end.

#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/error.hpp"

namespace cmd::main {

// Raised by a front end that has already reported its failure: the program exits with `status` and prints
// nothing more.
class ExitStatus : public platform::Error {
 public:
  explicit ExitStatus(int status) : status_(status) {}
  std::string text() const override { return {}; }
  int status() const { return status_; }

 private:
  int status_;
};

// Gives every module-level value its initial value, once, on the main thread, before the event loop runs a
// task: the program's below the front ends (tarnwick::initialize_module_values), then the front ends' own
// (their loggers).
void initialize_module_values(int argc, char** argv);

// Dispatches the argument vector (program path first) to its front end and waits for it.
platform::Task<void> dispatch(const std::vector<std::string>& argv);

}  // namespace cmd::main
