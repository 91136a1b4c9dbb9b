/*
 * Both functions forward to trelmont::spawn; the template arguments to run_to_completion make a
 * run return this namespace's CompletedProcess and raise its own TimedOut.
 */
#include "internal/spawn/spawn.hpp"

#include "trelmont/spawn/child.hpp"

namespace internal::spawn {

platform::Task<CompletedProcess> spawn(std::string exec, std::vector<std::string> args, Options options) {
  return trelmont::spawn::run_to_completion<CompletedProcess, TimedOut>(std::move(exec), std::move(args),
                                                                        std::move(options));
}

void kill(std::int32_t pid, std::int32_t signal) { trelmont::spawn::kill(pid, signal); }

}  // namespace internal::spawn
