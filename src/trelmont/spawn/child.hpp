#pragma once
// What both spawn operations and the process manager share: how a request
// becomes the platform's start options (argument vector, environment rules for git children) and the run of
// a child to its end with captured output, a time-out and the bounded stop.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/loop/async.hpp"
#include "platform/process/process.hpp"
#include "trelmont/spawn/spawn.hpp"

namespace trelmont::spawn {

// Start options for `exec args...`: argv is exec followed by args, `env` is added over the inherited
// environment, `cwd` as given. For git (a program whose last path component is "git") the inherited
// repository variables GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE and GIT_OBJECT_DIRECTORY are removed and
// GIT_TERMINAL_PROMPT=0 is set, so a git child never works on a repository an outer git chose for us or
// waits for a password on the terminal; entries of `env` override both. Streams are left inherited.
platform::process::Options child_options(const std::string& exec, const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env,
                                         const std::optional<std::string>& cwd);

// The outcome of run_child: either the child's end or the time-out, with both outputs decoded (the standard
// output kept as its bytes with Options::stdout_bytes).
struct RunOutcome {
  bool timed_out = false;
  std::int32_t status = 0;
  std::string stdout;
  std::string stderr;
  std::int32_t elapsed = 0;
};

// Runs a child as `spawn` describes and reports its end or the time-out; raises every other failure.
platform::Task<RunOutcome> run_child(const std::string& exec, const std::vector<std::string>& args,
                                     const Options& options);

// Runs a child to its end and builds the caller's own result record (both spawn operations have one, with the
// same fields); a time-out raises the caller's own TimedOut with the outputs read so far.
template <class Completed, class Timeout>
platform::Task<Completed> run_to_completion(std::string exec, std::vector<std::string> args,
                                            Options options) {
  RunOutcome run = co_await run_child(exec, args, options);
  if (run.timed_out) throw Timeout(*options.timeout, std::move(run.stdout), std::move(run.stderr));
  Completed result;
  result.exec = std::move(exec);
  result.args = std::move(args);
  result.status = run.status;
  result.stdout = std::move(run.stdout);
  result.stderr = std::move(run.stderr);
  result.elapsed = run.elapsed;
  result.timeout = options.timeout;
  co_return result;
}

// The grace between SIGTERM and SIGKILL when a child is stopped.
inline constexpr std::int64_t kStopGraceMs = 5000;

}  // namespace trelmont::spawn
