#pragma once
// The captured argument vector and the exit report that CI runs ask for.

#include <string>
#include <vector>

namespace internal::mock {

// The process's command-line arguments as their bytes, the program path first (captured once at start-up).
const std::vector<std::string>& os_args();
void capture_os_args(int argc, char** argv);

// The argument list in list notation: ["a", "b"], broken over lines when it exceeds 70 columns.
std::string render_args(const std::vector<std::string>& args);

// Registers the exit report when `ci` (the value of CI, or null when unset) is exactly "1" or "true": at
// normal process exit the rendered argument list and " exited" are written on standard output.
void arm_exit_report(const char* ci);

}  // namespace internal::mock
