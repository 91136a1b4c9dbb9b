#pragma once
// The signal numbers the program sends (SIGTERM to stop a run, SIGKILL after the grace period, SIGTSTP to
// suspend the line editor), set once at start-up from the operating system's values.

#include <cstdint>
#include <string_view>

namespace internal::signal {

// Returns `value` unless it is -1, which stops the program through the fatal abort handler with
// name + " not supported on this platform".
std::int32_t check_signal_value(std::int32_t value, std::string_view name);

std::int32_t sigterm();
std::int32_t sigkill();
std::int32_t sigtstp();

// Start-up: validates and stores the three numbers.
void initialize();

}  // namespace internal::signal
