#pragma once
// Running another program to its end: start it with arguments, optionally feed it standard-input text, wait
// until it ends and return its exit status with everything it wrote to standard output and standard error.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "platform/process/process.hpp"

namespace trelmont::spawn {

// The result of a finished run.
struct CompletedProcess {
  std::string exec;               // the program exactly as the caller passed it
  std::vector<std::string> args;  // the arguments, without the program
  std::int32_t status = 0;        // the exit code; 128 + the signal number for a child ended by a signal
  std::string stdout;             // everything written to standard output (UTF-8, invalid bytes as U+FFFD;
                                  // its bytes as written with Options::stdout_bytes)
  std::string stderr;             // everything written to standard error (likewise)
  std::int32_t elapsed = 0;       // ms from just before the start until the exit status was known
  std::optional<std::int32_t> timeout;  // the caller's time-out in ms, when it gave one

  // Raises Failed carrying this result unless status is 0.
  void check() const;
  // {"exec", "args", "status", "stdout", "stderr", "elapsed"[, "timeout"]}
  boost::json::value to_json() const;
};

// A run whose status was not 0 (raised by CompletedProcess::check). Its text is its message (`output`).
class Failed : public platform::TrelmontError {
 public:
  explicit Failed(CompletedProcess result)
      : TrelmontError("spawn", "Failed", "Failed"), result_(std::move(result)) {}
  const CompletedProcess& result() const { return result_; }
  // "Process "exec" "arg"... failed with status N.\n" and the non-blank output sections.
  std::string output() const;
  std::string text() const override { return output(); }
  // ["Failed", <result>]
  boost::json::value to_json() const override;

 private:
  CompletedProcess result_;
};

// A time-out error of a run: the case "TimedOut" of `package`'s error type "TimedOut" (`Base`: the named
// error kind of that package), carrying the time-out and everything the child wrote by then.
template <class Base>
class TimedOutOf : public Base {
 public:
  TimedOutOf(std::string package, std::int32_t timeout, std::string stdout, std::string stderr)
      : Base(std::move(package), "TimedOut", "TimedOut"),
        timeout_(timeout),
        stdout_(std::move(stdout)),
        stderr_(std::move(stderr)) {}
  std::int32_t timeout() const { return timeout_; }
  const std::string& stdout() const { return stdout_; }
  const std::string& stderr() const { return stderr_; }

 private:
  std::int32_t timeout_;
  std::string stdout_, stderr_;
};

// The time-out passed before the child ended. Carries the time-out and everything the child wrote.
class TimedOut : public TimedOutOf<platform::TrelmontError> {
 public:
  TimedOut(std::int32_t timeout, std::string stdout, std::string stderr)
      : TimedOutOf("spawn", timeout, std::move(stdout), std::move(stderr)) {}
};

// A run with Options::end_past_cap whose child wrote more than Options::output_cap bytes to one stream: the
// child was stopped. Its text names the stream and the cap.
class OutputPastCap : public platform::PlatformError {
 public:
  OutputPastCap(std::string stream, std::size_t cap)
      : PlatformError("the program wrote more than " + std::to_string(cap) + " bytes to its " + stream +
                      " and was ended"),
        stream_(std::move(stream)),
        cap_(cap) {}
  const std::string& stream() const { return stream_; }
  std::size_t cap() const { return cap_; }

 private:
  std::string stream_;
  std::size_t cap_;
};

// How long the outputs of a child that has exited are waited for while a process it started still holds one.
inline constexpr std::int64_t kOutputLingerMs = 2000;

// The optional named arguments of `spawn`.
struct Options {
  // (Each member has an initialiser so that callers can name only the ones they give.)
  std::optional<std::string> stdin = std::nullopt;  // text fed to the child; absent: it inherits our stdin
  // ms; bounds the exit. Once the child has exited, its outputs are waited for up to kOutputLingerMs (never
  // past the time-out): a process it started that still holds one then runs on, and the run returns the
  // child's status and output with the line of output_held_line at the end of its standard error.
  std::optional<std::int32_t> timeout = std::nullopt;
  std::optional<std::string> cwd = std::nullopt;  // working directory; absent: ours
  std::map<std::string, std::string> env =
      {};  // extra variables; each replaces an inherited one of that name
  // Bytes kept per output stream; absent: everything. Past the cap the stream is still read to its end (so
  // the child never blocks on a full pipe) but the rest is dropped (and counted), and the captured text ends
  // with the line of output_cut_line (after a line break if the kept part did not end with one). A multi-byte
  // character split by the cap is dropped whole.
  std::optional<std::size_t> output_cap = std::nullopt;
  // With output_cap: a stream past the cap ends the run instead, the child getting the bounded stop (as at a
  // time-out), and the run raises OutputPastCap. For a program whose whole output is its answer, where
  // anything past the cap is no answer at all.
  bool end_past_cap = false;
  // Called with the child's pid, which is also its process group's id, as soon as it has started.
  std::function<void(std::int32_t)> on_start = nullptr;
  // Absent: the child and every process it starts end when this process ends, however it ends
  // (platform::process::Options::die_with_parent). Given only for a child of that list, which outlives it.
  std::optional<platform::process::Outlives> outlives = std::nullopt;
  // The standard output kept as the bytes the child wrote, never decoded: for a listing of names (paths,
  // keys) that are handed back to a program as they came. The standard error is decoded still.
  bool stdout_bytes = false;
};

// The line that ends a stream's text when `output_cap` cut it: the cap and how many bytes were left out.
std::string output_cut_line(std::size_t cap, std::uint64_t left_out);
// The line that ends the standard error's text when a process the child started still held its output after
// the child had ended and the run returned without it (platform::process::Child::finish_output): that
// process's pid where it was found.
std::string output_held_line(std::optional<int> holder);

// Runs `exec` (a name containing "/" is a path, any other is looked up in PATH) with `args` to its end. A
// non-zero status is not an error. Raises TimedOut when the time-out passes before the child has exited (its
// process group gets SIGTERM, SIGKILL 5,000 ms later, then the pipes are drained and closed),
// platform::OsError when a pipe cannot be made, the program cannot be started, or writing the standard input
// fails (EPIPE). A cancel of the calling task stops the child the same way and then continues. Children named
// "git" run without the inherited GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE and GIT_OBJECT_DIRECTORY and with
// GIT_TERMINAL_PROMPT=0 (entries of `env` still win).
platform::Task<CompletedProcess> spawn(std::string exec, std::vector<std::string> args, Options options = {});

// Sends `signal` to process `pid`; raises trelmont::errno_::Errno with the C errno on failure. An id of 0 or
// below (which kill(2) would read as a process group) names no process: ESRCH, nothing is signalled.
void kill(std::int32_t pid, std::int32_t signal);

}  // namespace trelmont::spawn
