#pragma once
// The program's own way of running another program to its end; it behaves exactly like
// trelmont::spawn::spawn but has its own result and time-out types.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/spawn/spawn.hpp"

namespace internal::spawn {

// The result of a finished run (the fields of trelmont::spawn::CompletedProcess; no JSON form, no check).
struct CompletedProcess {
  std::string exec;
  std::vector<std::string> args;
  std::int32_t status = 0;  // exit code; 128 + the signal number for a child ended by a signal
  std::string stdout;
  std::string stderr;
  std::int32_t elapsed = 0;
  std::optional<std::int32_t> timeout;
};

// The time-out passed before the child ended; carries the time-out and everything the child wrote.
class TimedOut : public trelmont::spawn::TimedOutOf<platform::NamedError> {
 public:
  TimedOut(std::int32_t timeout, std::string stdout, std::string stderr)
      : TimedOutOf("internal/spawn", timeout, std::move(stdout), std::move(stderr)) {}
};

// The optional named arguments: stdin, timeout, cwd, env (see trelmont::spawn::Options).
using Options = trelmont::spawn::Options;

// Runs `exec` with `args` to its end, as trelmont::spawn::spawn does; raises TimedOut on a time-out.
platform::Task<CompletedProcess> spawn(std::string exec, std::vector<std::string> args, Options options = {});

// Sends `signal` to process `pid`; raises trelmont::errno_::Errno with the C errno on failure.
void kill(std::int32_t pid, std::int32_t signal);

}  // namespace internal::spawn
