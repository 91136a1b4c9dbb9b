#pragma once
// Starting child processes and watching them from the event loop.
//
// A child runs in its own process group, starts with every signal at its default action and an empty signal
// mask (so SIGPIPE is back to default even though this program ignores it), and gets the program's current
// environment with the caller's entries replacing those of the same name. Each standard stream is inherited,
// connected to a pipe, or connected to /dev/null. The exit is watched through a pidfd on the event loop (no
// thread per child); pipes are read and written asynchronously on the loop.
//
// The child stays a zombie after its exit until `reap` (or the destructor), so its process id, which is also
// its process group id, cannot be reused while the caller may still signal the group. A child that dies with
// this process is the command of a supervisor (supervisor.hpp): its end is the supervisor's own, or comes
// through the supervisor's report pipe when the supervisor stays after it, and the command stays a zombie,
// collected by the supervisor last, for as long as the supervisor lives. A supervisor that still watches what
// its command left running when the handle is reaped or goes is kept here, and collected when it ends.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/loop/async.hpp"
#include "platform/process/stdio_mode.hpp"
#include "platform/process/work_marker.hpp"

namespace platform::process {

// The children this program starts to outlive the process that starts them, on purpose; this list is the
// whole of them. Every other child dies with its starter, its whole tree (Options::die_with_parent), so
// nothing of a process's work runs on once it is gone, however it ended. A start of one of these says so
// by naming its entry.
enum class Outlives {
  // The executor that `proposal import --confirm` leaves to run the imported job after the command has
  // answered (job/app/detached.cpp: a double fork into a session of its own).
  DetachedExecutor,
  // The daemon of `daemon --detach`, in a session of its own (cmd/daemon/main.cpp).
  DetachedDaemon,
  // The web browser a login opens (oauth/browser.cpp): the user's window, which stays after the login.
  Browser,
};

// Starts `program` with `argv` (argv[0] included; `program` is exec'd as it is, a path) to outlive this
// process, for the reason `why`: by a double fork, in a session of its own that it leads, adopted by the
// reaper above this process at once (nobody here has a child of it to collect), with its standard streams on
// /dev/null and no other descriptor of this process, every signal at its default action and none blocked.
// Gives its pid once its exec has run; raises OsError(errno, "spawn", program) when a step failed. Blocking.
pid_t start_detached(Outlives why, const std::string& program, const std::vector<std::string>& argv);

struct Options {
  // A name containing "/" is a path; any other name is looked up in the directories of PATH, in order.
  std::string program;
  // The whole argument vector, argv[0] included.
  std::vector<std::string> argv;
  // Entries added to the environment; each replaces an inherited entry of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Inherited entries left out (an entry of `env` with the same name is still added).
  std::vector<std::string> unset_env;
  // Working directory; absent means the program's current directory.
  std::optional<std::string> cwd;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // The child and every process it starts are this process's work and end with it: the ones that left its
  // group or session and the double-forked ones too. Such a child is started under a small supervisor program
  // of its own (a child subreaper that gets the parent-death signal, see supervisor.hpp) instead of
  // posix_spawn, from one thread that lives as long as the process: the signal follows the thread that
  // started it. The command's end is the child's end: its status, streams, process group and the signals
  // below behave as for any child, and `pid` is the command's. What the command leaves running when it ends
  // (a server started with `&`) stays: its processes pass to the supervisor as their parents end, which
  // collects each one that ends (none stays a zombie, whoever is the first process of the pid namespace) and
  // stays until none is left. That work ends at a SIGKILL of this process at once; at `stop_every_child` and
  // at a normal exit of this process (std::exit, a return from main) by the bounded stop: SIGTERM at once to
  // every process of the call's tree (the command's group, and each descendant the children lists of /proc
  // show, the inner processes of a double fork included), SIGKILL 5 s later to what is left. Where /proc does
  // not show the supervisor's children, it ends the command's group only, and says so once on standard error.
  // Every child is started so unless it is one of the list Outlives.
  bool die_with_parent = true;
};

// Receives the bytes of an output pipe as they arrive.
using Sink = std::function<void(std::string_view)>;

// Where `program` resolves to: itself when it contains "/", else the first executable regular file of that
// name in the directories of `path` (a PATH value; "/bin:/usr/bin" when PATH is not set). Raises
// OsError(ENOENT or EACCES, "spawn", program).
std::string find_program(const std::string& program, const std::optional<std::string>& path);

// Exit status of a wait status: the exit code, or 128 + the signal number for a child ended by a signal.
int exit_status_of(int wait_status);

class Child : public std::enable_shared_from_this<Child> {
 public:
  struct Impl;

  // Starts the child (the start itself runs on the worker pool). Raises OsError with the errno when a pipe
  // cannot be made, the program is not found or not executable, or the working directory does not exist.
  static Task<std::shared_ptr<Child>> start(Options options);

  explicit Child(std::unique_ptr<Impl> impl);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The command's process id, which is also its process group's id.
  int pid() const;
  // The exit status once the child has ended (see exit_status_of).
  std::optional<int> status() const;
  // Waits for the child's exit and returns its status. Cancelling the wait leaves the child running.
  Task<int> wait();

  // Sends `signal` to the child; returns 0 or the errno of the failure. Once the child has exited it returns
  // ESRCH and signals nothing, so a process that later gets the same id is never hit.
  int kill(int signal) noexcept;
  // Sends `signal` to the child's process group; errors (a group that no longer exists) are ignored. Does
  // nothing once the child has been reaped.
  void kill_group(int signal) noexcept;

  // Writes `bytes` to the standard-input pipe, then closes it (an empty text closes it at once). Raises
  // OsError(EPIPE) when the child closed its end first. Cancelling it closes the pipe.
  Task<void> write_stdin(std::string bytes);
  // Writes `bytes` to the standard-input pipe and leaves it open, for children that answer request by
  // request. Raises OsError(EPIPE) when the child closed its end, OsError(EBADF) once the pipe was closed.
  // Cancelling it closes the pipe.
  Task<void> write_stdin_some(std::string bytes);
  // Closes the standard-input pipe (the child sees end of input); does nothing when it is closed already.
  void close_stdin() noexcept;
  // Reads the standard output (or error) pipe to end of stream in pieces of at most `piece` bytes, handing
  // each piece to `sink`, then closes it. The reads do not react to the task's cancellation: the pipe ends
  // at end of stream, or when `stop` or `close_pipes` drains and closes it.
  Task<void> read_stdout(Sink sink, std::size_t piece = 65536);
  Task<void> read_stderr(Sink sink, std::size_t piece = 65536);

  // True when the child has exited and every output pipe has reached end of stream or been closed.
  bool settled() const;
  // Waits until `settled` (cancellable).
  Task<void> wait_settled();

  // How the output of a child that has exited ended (finish_output).
  struct OutputEnd {
    // An output pipe was still open when the wait for it ended: a process the command started holds it.
    bool held = false;
    // That process, the first one found holding it among the child's own processes (its supervisor's tree,
    // as /proc lists each process's children and descriptors; never the host's whole process table). None
    // where /proc does not show them as this process numbers them.
    std::optional<int> holder;
  };
  // Waits for the exit, then up to `linger_ms` for the output pipes to end (readers meanwhile get what still
  // comes). A pipe still open then is let go: its reader gets what the pipe holds now and ends, and the pipe
  // stays open, read on the event loop with its bytes dropped, until its last writer is gone, so the process
  // that holds it runs on unharmed: its writes never block on a full pipe nor fail on a closed one. That
  // process stays this child's work (a supervised command's left-over, which ends with this process).
  // Cancellable.
  Task<OutputEnd> finish_output(std::int64_t linger_ms);

  // The bounded stop of a child that is given up on (a time-out or a cancel): SIGTERM to the process group,
  // up to `grace_ms` for the child to exit and its output pipes to end, then SIGKILL to the group and a wait
  // for the exit, then the output pipes are drained of what they hold and closed. Readers see the drained
  // bytes and then end. A caller that may have been cancelled runs it under PLATFORM_SHIELDED.
  Task<void> stop(std::int64_t grace_ms = 5000);
  // Drains and closes the output pipes and closes the standard-input pipe now.
  void close_pipes() noexcept;
  // Collects the zombie of an exited child, freeing its process id. Later group signals do nothing.
  void reap() noexcept;

 private:
  Task<void> read_pipe(int which, Sink sink, std::size_t piece);
  std::unique_ptr<Impl> impl_;
};

// The bounded stop of all the work of this process's children, all at once, for a process that is about to
// end without waiting for its work: SIGTERM to each child that still has a handle and its process group, and
// to every supervisor still there (which passes it on to its command, its group and what the command left
// running, and sends SIGKILL to all of them 5 s later); up to `grace_ms` for the children to exit, then
// SIGKILL to those left, then a wait (bounded) for the supervisors. The handles stay their owners'; a child
// exits and is not reaped here. On the loop thread.
Task<void> stop_every_child(std::int64_t grace_ms = 5000);

// Sends `signal` to process `pid`; returns 0 or the errno of the failed call.
int send_signal(int pid, int signal) noexcept;

// The start time of process `pid` (field 22 of /proc/<pid>/stat, clock ticks since boot); none when it does
// not run or is a zombie. With the pid it names one process for good: a reused pid starts later.
std::optional<std::int64_t> start_time_of(int pid) noexcept;

// ---- Marked work ----
//
// What a piece of work's processes carry, and how a record's process ids are read: work_marker.hpp.

// The markers among `markers` that a process of this user still carries.
std::vector<std::string> markers_in_use(const std::vector<std::string>& markers);
// Sends `signal` once to every process of this user that carries one of `markers`: through a pidfd opened
// before the marker was read, so an id that passed to another process meanwhile is never hit. Never this
// process, a process of its group, or pid 1; a process whose real or effective user is another is left
// alone. Gives how many were signalled. Blocking.
std::size_t signal_marked_processes(const std::vector<std::string>& markers, int signal);
// SIGKILL to every process that carries one of `markers`, again and again (a marked process may start another
// as it goes) until none runs or `wait_ms` passed. Blocking; for the work of a recorder that is gone.
void end_marked_processes(const std::vector<std::string>& markers, std::int64_t wait_ms);

}  // namespace platform::process
