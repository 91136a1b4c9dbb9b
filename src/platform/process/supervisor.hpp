#pragma once
// The supervisor that is the first process of a child which dies with this process.
//
// The parent-death signal reaches only the process that asked for it; what that process forked runs on
// when it ends. So a child that must die with this process is a supervisor: a child subreaper that gets
// the parent-death signal, forks the command and reports the command's end through its report pipe. Every
// process of the command whose parent ends is reparented to it, a double-forked one or one that left its
// group or session included, and is collected by it when it ends. After the command's end the supervisor
// stays while anything it adopted runs, and exits once nothing but the command's zombie is left (collected
// last, it keeps the command's pid and group id reserved while the supervisor lives). A SIGTERM sent to it
// is the bounded stop of all of it (SIGTERM to the command, its group and every adopted process, SIGKILL
// five seconds later); when this process dies it kills the command's group and every process reparented to
// it at once, again and again until it has no child left, and only then ends.
//
// The supervisor is a program of its own (platform/process/supervisor.c): built static, carried in this
// executable's bytes. It is written once per process into a sealed memory file and started from that file by
// exec, so the product stays one file, this process's memory stays its own while a call runs (no page of it
// is shared copy-on-write with a fork that lives as long as the call), and a start costs the exec of a
// program of a few pages. Where the system lets no memory file be executed (vm.memfd_noexec), it is started
// from a private copy written once under the home (~/.ostrane/products/tarnwick/supervisor, 0700), and this
// process says so once on its standard error; where neither can be, the start fails with an error that names
// the supervisor. The supervisor finds the processes reparented to it through /proc, as /proc numbers them,
// and signals each through a descriptor of its /proc folder; when /proc does not show it (none is mounted, or
// one of a pid namespace it is not in) it ends the command's group alone, and its start says so (this process
// then writes one line to its standard error).

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>

#include "platform/process/process.hpp"

namespace platform::process::supervisor {

// The supervisor's process name (/proc/<pid>/comm) and argv[0].
extern const char* const kName;

// The command a supervisor runs, and its streams.
struct Launch {
  const char* path = nullptr;  // the program, resolved
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // none: this process's directory
  std::array<Stdio, 3> modes = {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit};
  std::array<int, 3> fds = {-1, -1, -1};  // for a Stdio::Pipe stream, the descriptor that becomes it
};

struct Started {
  pid_t supervisor = -1;
  pid_t command = -1;  // also the id of the command's process group
  // The read end of the report pipe (close-on-exec), which gives the command's end (read_end) and reaches
  // end of file when the supervisor has ended.
  int report = -1;
};

// The command's end as a record of the report pipe gives it: its exit status (the exit code, or 128 + the
// signal that ended it); none for a record of another kind.
std::optional<int> command_end(const int (&record)[2]);

// Starts the supervisor of `launch`'s command as a child of the calling thread, and gives its pid and the
// command's once the command has run exec. The supervisor gets the streams, the directory and the
// environment and is in a group of its own; the command gets a group of its own, every signal at its
// default action, an empty mask and a parent-death SIGKILL (the supervisor's death). Raises
// OsError(errno, "spawn", program) when a step of either fails, as posix_spawn would, and an OsError that
// names the supervisor when its program cannot be started at all. The calling thread
// must block every signal and live as long as the process: the parent-death signal follows the thread.
Started start(const Launch& launch, const std::string& program);

}  // namespace platform::process::supervisor
