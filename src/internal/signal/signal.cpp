/*
 * Keeps the three numbers in one function-local static that already starts with the system's
 * values, so the getters work before initialize has run. initialize stores them again after
 * checking each, with no lock, so it belongs ahead of any concurrent reader.
 */
#include "internal/signal/signal.hpp"

#include <csignal>
#include <string>

#include "internal/backtrace/backtrace.hpp"

namespace internal::signal {
namespace {

struct Numbers {
  std::int32_t term = SIGTERM, kill = SIGKILL, tstp = SIGTSTP;
};

Numbers& numbers() {
  static Numbers n;
  return n;
}

}  // namespace

std::int32_t check_signal_value(std::int32_t value, std::string_view name) {
  if (value == -1) internal::backtrace::abort(std::string(name) + " not supported on this platform");
  return value;
}

std::int32_t sigterm() { return numbers().term; }
std::int32_t sigkill() { return numbers().kill; }
std::int32_t sigtstp() { return numbers().tstp; }

void initialize() {
  auto& n = numbers();
  n.kill = check_signal_value(SIGKILL, "SIGKILL");
  n.tstp = check_signal_value(SIGTSTP, "SIGTSTP");
  n.term = check_signal_value(SIGTERM, "SIGTERM");
}

}  // namespace internal::signal
