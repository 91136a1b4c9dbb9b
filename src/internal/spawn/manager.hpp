#pragma once
// The process manager: a background service that owns long-running children. The owner runs `start` as a
// task of its own task group and asks for children with `spawn`, which returns a handle at once; each child
// then runs as a task of the manager. When the manager's loop ends, every child is stopped. Every child dies
// with this process, its whole tree, a SIGKILL of it included (platform::process::Options::die_with_parent).

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/loop/async.hpp"

namespace internal::spawn {

// The manager's own number for a child (0, 1, 2, ... per manager); not an operating-system process id.
struct Pid {
  std::int32_t value = 0;
  // The decimal form ("0", "17", "-3").
  std::string output() const { return std::to_string(value); }
  friend bool operator==(Pid a, Pid b) { return a.value == b.value; }
  friend auto operator<=>(Pid a, Pid b) { return a.value <=> b.value; }
};

// Captured text of one output stream. The owner keeps it; the manager's reader appends to it.
// Without a cap it keeps everything. With a cap of N bytes it keeps the first N/2 bytes and the last N - N/2
// bytes (cut at character boundaries); what lies between is left out and stands as one marker line,
// "[... <count> bytes of output left out ...]", in the text.
class Buffer {
 public:
  std::vector<std::string> chunks;

  static std::shared_ptr<Buffer> create() { return std::make_shared<Buffer>(); }
  static std::shared_ptr<Buffer> create(std::size_t cap_bytes);
  void write(std::string piece);
  // Everything kept so far (with the marker once something was left out); the pieces are joined once and
  // kept joined.
  std::string to_string();
  // How many bytes were left out so far.
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t cap_ = 0;  // 0: no cap
  std::size_t head_bytes_ = 0;
  std::string tail_;  // past the head: the latest bytes, trimmed lazily to the tail's share of the cap
  std::size_t dropped_ = 0;
};

// Where a child's standard output or error goes: the program's own stream, or a pipe into a Buffer.
struct Inherit {};
using Output = std::variant<Inherit, std::shared_ptr<Buffer>>;

struct ProcessState;

// The handle of one managed child.
class Process {
 public:
  Pid pid;
  // The exit status once the child has exited; absent before, and for good when the manager stopped it.
  std::shared_ptr<std::optional<std::int32_t>> status;
  // The child's task in the manager's group.
  std::shared_ptr<ProcessState> task;
  Output stdout;
  Output stderr;

  // Waits for the child's exit and returns its status (128 + the signal number for a child ended by a signal)
  // as soon as the child has exited, also while a grandchild still holds its output open: the captured
  // streams are read on by their own tasks until they end or the manager ends. Raises the cancellation error
  // when the manager stopped the child, and the wait's error when the exit could not be awaited.
  platform::Task<std::int32_t> wait() const;
  // Sends `signal` to the child's process. Raises trelmont::errno_::Errno with the C errno when the system
  // refuses, and with ESRCH once the child has exited (its process id may belong to another process by then).
  void kill(std::int32_t signal) const;
  // Sends `signal` to the child's process group (each child leads a group of its own), so what the child
  // started goes too. Does nothing once the child has been reaped.
  void kill_group(std::int32_t signal) const;
  // The system's process id of the child, which is also its process group's id (0 before it started).
  std::int32_t system_pid() const;
};

// The reply to one request: the Process, or the error that prevented it.
using Reply = std::variant<Process, std::exception_ptr>;

// One request to the manager.
struct Spawn {
  std::string program;
  std::vector<std::string> args;
  Output stderr;
  Output stdout;
  std::optional<std::string> cwd;
  std::shared_ptr<platform::Queue<Reply>> reply;
  std::optional<std::map<std::string, std::string>> env;
};

// The optional named arguments of Manager::spawn.
struct SpawnOptions {
  Output stderr = Inherit{};
  Output stdout = Inherit{};
  std::optional<std::string> cwd = std::nullopt;
  std::optional<std::map<std::string, std::string>> env = std::nullopt;
};

class Manager {
 public:
  explicit Manager(std::string root);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The service loop: serves requests one at a time, in queue order, and returns only by raising the error
  // that ended it (a cancel of its task, a child whose wait or output read failed). On the end every child is
  // stopped (SIGTERM to its group, SIGKILL 5,000 ms later), `processes` is cleared and queued requests are
  // answered with that error. A program that cannot be started is answered with its error; the loop goes on.
  platform::Task<void> start();

  // Queues a request and waits for its answer. Raises the error the manager answered with; once the loop has
  // ended, raises the error that ended it at once.
  platform::Task<Process> spawn(std::string program, std::vector<std::string> args,
                                SpawnOptions options = {});

  // The current counter as a Pid; the counter goes up by one. Used by the service loop.
  Pid new_pid();

  const std::string& root() const { return root_; }

  std::int32_t next_pid = 0;
  std::map<Pid, Process> processes;
  platform::Queue<Spawn> requests;

 private:
  platform::Task<void> serve(platform::TaskGroup& group);
  platform::Task<void> serve_one(platform::TaskGroup& group, Spawn request);

  std::string root_;
  std::exception_ptr ended_;
};

}  // namespace internal::spawn

template <>
struct std::hash<internal::spawn::Pid> {
  std::size_t operator()(internal::spawn::Pid p) const noexcept { return std::hash<std::int32_t>{}(p.value); }
};
