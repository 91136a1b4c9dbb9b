#include "internal/spawn/spawn.hpp"

#include "trelmont/spawn/child.hpp"

namespace internal::spawn {

platform::Task<CompletedProcess> spawn(std::string exec, std::vector<std::string> args, Options options) {
  auto run = co_await trelmont::spawn::run_child(exec, args, options);
  if (run.timed_out) throw TimedOut(*options.timeout, std::move(run.stdout), std::move(run.stderr));
  CompletedProcess result;
  result.exec = std::move(exec);
  result.args = std::move(args);
  result.status = run.status;
  result.stdout = std::move(run.stdout);
  result.stderr = std::move(run.stderr);
  result.elapsed = run.elapsed;
  result.timeout = options.timeout;
  co_return result;
}

void kill(std::int32_t pid, std::int32_t signal) { trelmont::spawn::kill(pid, signal); }

}  // namespace internal::spawn
