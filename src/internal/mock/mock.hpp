#pragma once
// The exit report that CI runs ask for: the argument vector (trelmont::os::args) in list notation.

#include <string>
#include <vector>

namespace internal::mock {

// The argument list in list notation: ["a", "b"], broken over lines when it exceeds 70 columns.
std::string render_args(const std::vector<std::string>& args);

// Registers the exit report when `ci` (the value of CI, or null when unset) is exactly "1" or "true": at
// normal process exit the rendered argument list (trelmont::os::args) and " exited" are written on standard
// output.
void arm_exit_report(const char* ci);

}  // namespace internal::mock
