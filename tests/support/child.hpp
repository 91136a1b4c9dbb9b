#pragma once
// Test helpers: a background child process whose standard output and error go to one file, the
// environment such a child gets, and what /proc tells of a process.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Environment changes over the inherited environment: a value sets, nullopt removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment with `changes` applied, as "KEY=value" entries sorted by key.
std::vector<std::string> environment_with(const EnvChanges& changes);

// A child started from `argv` (looked up on PATH) in `cwd` with the inherited environment changed by
// `changes`, standard input from /dev/null, standard output and error into the file `out` (emptied first,
// or added to with `append`). Killed (SIGKILL) and reaped when it goes away unless it was reaped before.
class Child {
 public:
  Child(std::vector<std::string> argv, const EnvChanges& changes, const std::string& cwd, std::string out,
        bool append = false);
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The process id (-1 when it could not be started), also after it has ended.
  int pid() const { return pid_; }
  // The output file's text so far.
  std::string output() const;
  // The exit status (or 128 + signal) once the child has ended within `ms`, else nothing.
  std::optional<int> wait(int ms);
  // Kills and reaps the child unless it was reaped before.
  void stop();
  // The first number after `pattern`'s text (a regular expression) in the output, within
  // kLoadedMachineBoundMs (0 when none came).
  int wait_for_port(const std::string& pattern) const;

 private:
  std::string out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
};

// The children of a process that have not ended: their process ids.
std::vector<int> children_of(int pid);
// The text of /proc/<pid>/<name> ("" when it cannot be read).
std::string proc_file(int pid, const std::string& name);
// Whether a process runs (it exists and is not a zombie).
bool process_runs(int pid);
// Ends the processes `pids` that a test started and that are not its children (a detached daemon): each is
// held by a pidfd first, then `ask_to_stop` runs, then each gets up to 10 s to end, then SIGTERM, then
// SIGKILL, each followed by the same wait. A pid of 0 or less, or one that no longer runs, is passed over.
void end_processes(const std::vector<pid_t>& pids, const std::function<void()>& ask_to_stop);
// The pid daemon.json at `record` names (0 when there is none that parses).
pid_t recorded_daemon_pid(const std::string& record);
// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot (0 when it does not run).
std::int64_t process_start_time(int pid);
// The number a script writes to the file `path` as one line, once the line is whole (0 when none came within
// kLoadedMachineBoundMs).
int number_in_file(const std::string& path);
// `sleep 300` in a session of its own, as `setsid sleep 300` starts it, with `changes` applied to its
// environment: a victim that none of the program's processes started. Its process id, which is also its
// group's; the caller kills and reaps it.
pid_t start_victim(const EnvChanges& changes = {});

}  // namespace testsupport
