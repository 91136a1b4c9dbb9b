#pragma once
// The supervisor that is the first process of a child which dies with this process.
//
// The parent-death signal reaches only the process that asked for it; what that process forked runs on
// when it ends. So a child that must die with this process is a supervisor: a child subreaper that gets
// the parent-death signal, forks the command and reports the command's end through its report pipe. Every
// process of the command whose parent ends is reparented to it, a double-forked one or one that left its
// group or session included, and is collected by it when it ends. After the command's end the supervisor
// stays while anything it adopted runs, and exits once nothing runs (the command's zombie, collected last,
// keeps the command's pid and group id reserved while the supervisor lives). A SIGTERM sent to it is the
// bounded stop of all of it (SIGTERM at once to every process of the call's tree, SIGKILL five seconds
// later); when this process dies it kills the command's group and the whole tree at once, again and again
// until nothing of it runs, and only then ends. It learns what is left from its own children and the
// call's own tree (the children lists /proc keeps), never from the machine's whole process table, and
// sleeps between events: what it costs grows with the call's processes, not with the machine's.
//
// The supervisor is a program of its own (platform/process/supervisor.c): built static, carried in this
// executable's bytes. It is written once per process into a sealed memory file and started from that file by
// exec, so the product stays one file, this process's memory stays its own while a call runs (no page of it
// is shared copy-on-write with a fork that lives as long as the call), and a start costs the exec of a
// program of a few pages. Where the system lets no memory file be executed (vm.memfd_noexec), it is started
// from a private copy written once in the folder the caller set (set_private_copy_folder), and this process
// says so once on its standard error; where neither can be, the start fails with an error that names the
// supervisor (and the folder and the reason it was refused). The supervisor signals each process it found
// through a descriptor of its /proc folder, never by a number; when /proc does not show its children (none
// is mounted, one of a pid namespace it is not in) it ends the command's group alone, and its start says so
// (this process then writes one line to its standard error).

#include <sys/types.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "platform/process/stdio_mode.hpp"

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

// Asks the supervisor `supervisor` (a child of this process, not yet collected) to send `signal` to its
// command, or to the command's group: the supervisor holds the command's zombie while it lives, so neither
// number it signals can have been freed, and a supervisor that has ended does nothing. Gives 0 or the errno
// of the failed request.
int request(pid_t supervisor, int signal, bool group) noexcept;

// A folder for the private copy: an open descriptor of it (handed over, closed by the taker) and the path
// to name it by.
struct CopyFolder {
  int fd = -1;
  std::string path;
};

// Sets how the folder of the private copy is had: `open` gives it (walked as its owner wants: each folder
// this user's and no link), or raises platform::Error naming the folder and why it is refused. Called at
// start-up, before any child starts; `open` runs on the spawner's thread, the first time a copy is needed.
// Without it no private copy is made.
void set_private_copy_folder(std::function<CopyFolder()> open);

}  // namespace platform::process::supervisor
