#include "trelmont/spawn/child.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/clock/clock.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace trelmont::spawn {

namespace process = platform::process;
using platform::Task;

namespace {

// The wall clock that `elapsed` is measured on.
std::int64_t now_ms() { return clock::epoch.now(); }

bool is_git(const std::string& exec) {
  auto slash = exec.rfind('/');
  return (slash == std::string::npos ? exec : exec.substr(slash + 1)) == "git";
}

std::int32_t to_i32(std::int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// Waits for the exit, recording the moment it became known.
Task<void> await_exit(std::shared_ptr<process::Child> child, std::optional<int>& status,
                      std::int64_t& exit_at) {
  status = co_await child->wait();
  exit_at = now_ms();
}

// One output stream's bytes, up to the cap, and the number of bytes past it.
struct Capture {
  std::optional<std::size_t> cap;
  std::string bytes;
  bool cut = false;
  std::uint64_t left_out = 0;

  void add(std::string_view b) {
    if (!cap) {
      bytes.append(b);
      return;
    }
    std::size_t room = *cap - bytes.size();
    if (b.size() > room) {
      cut = true;
      left_out += b.size() - room;
      b = b.substr(0, room);
    }
    bytes.append(b);
  }

  // The text, moved out when the bytes are valid UTF-8 (a capture can be as large as the cap); with `raw`,
  // the bytes as they came (an output the cap cut is decoded all the same).
  std::string text(bool raw = false) {
    if (raw && !cut) return std::move(bytes);
    if (!cut) return platform::utf::is_valid(bytes) ? std::move(bytes) : platform::utf::decode_lossy(bytes);
    // Drop a character that the cap split, so the cut does not show as a replacement character.
    const std::size_t end = platform::utf::whole_characters_end(bytes);
    left_out += bytes.size() - end;
    bytes.resize(end);
    std::string out = platform::utf::is_valid(bytes) ? std::move(bytes) : platform::utf::decode_lossy(bytes);
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += output_cut_line(*cap, left_out);
    return out;
  }
};

// Which stream first went past the cap of a run that ends there (Options::end_past_cap).
struct PastCap {
  const char* stream = nullptr;
  platform::Event reached;
};

// Raises OutputPastCap once a stream has gone past the cap: a child of the run's work group, so the raise
// ends the wait for the exit and the run stops the child as at a time-out.
Task<void> end_past_cap_task(PastCap& past, std::size_t cap) {
  while (past.stream == nullptr) co_await past.reached.wait();
  throw OutputPastCap(past.stream, cap);
}

}  // namespace

std::string output_cut_line(std::size_t cap, std::uint64_t left_out) {
  return "[output truncated after " + std::to_string(cap) + " bytes: " + std::to_string(left_out) +
         " more bytes were left out]\n";
}

std::string output_held_line(std::optional<int> holder) {
  const std::string who = holder ? " (pid " + std::to_string(*holder) + ")" : "";
  return "[the command has ended, but a process it started" + who +
         " still holds its output and keeps running; what it writes from now on is dropped]\n";
}

process::Options child_options(const std::string& exec, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               const std::optional<std::string>& cwd) {
  process::Options o;
  o.program = exec;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(exec);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (is_git(exec)) {
    o.unset_env = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"};
    o.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  }
  for (const auto& [name, value] : env) o.env.emplace_back(name, value);
  o.cwd = cwd;
  return o;
}

Task<RunOutcome> run_child(const std::string& exec, const std::vector<std::string>& args,
                           const Options& options) {
  auto po = child_options(exec, args, options.env, options.cwd);
  po.in = options.stdin ? process::Stdio::Pipe : process::Stdio::Inherit;
  po.out = process::Stdio::Pipe;
  po.err = process::Stdio::Pipe;
  po.die_with_parent = !options.outlives;

  const std::int64_t started_at = now_ms();
  std::shared_ptr<process::Child> child = co_await process::Child::start(std::move(po));
  if (options.on_start) options.on_start(child->pid());

  // The readers run until end of stream (or the stop's drain) whatever happens to this task; every path
  // below waits for them before the frame that owns the byte buffers goes away.
  Capture out_capture, err_capture;
  out_capture.cap = err_capture.cap = options.output_cap;
  PastCap past;
  const bool end_past_cap = options.end_past_cap && options.output_cap;
  auto sink = [&past, end_past_cap](Capture& capture, const char* stream) {
    return [&capture, &past, end_past_cap, stream](std::string_view b) {
      capture.add(b);
      if (end_past_cap && capture.cut && past.stream == nullptr) {
        past.stream = stream;
        past.reached.notify_all();
      }
    };
  };
  platform::TaskGroup readers;
  readers.spawn(child->read_stdout(sink(out_capture, "standard output")));
  readers.spawn(child->read_stderr(sink(err_capture, "standard error")));

  // The exit and the standard-input writer share a group so that a failed write ends the wait.
  std::optional<int> status;
  std::int64_t exit_at = 0;
  platform::TaskGroup work;
  work.spawn(await_exit(child, status, exit_at));
  if (options.stdin) work.spawn(child->write_stdin(*options.stdin));
  if (end_past_cap) work.spawn_background(end_past_cap_task(past, *options.output_cap));

  auto body = [&]() -> Task<void> { co_await work.wait(); };
  // Caught by hand: the child is stopped and reaped on a cancel too.
  std::exception_ptr failure;
  process::Child::OutputEnd output_end;
  try {
    const auto since = std::chrono::steady_clock::now();
    if (options.timeout) {
      co_await platform::with_timeout_void(*options.timeout, body);
    } else {
      co_await body();
    }
    // The command has ended: what it wrote is in the pipes, and what a process it left writes there is
    // waited for a short while only, never past the time-out.
    std::int64_t linger = kOutputLingerMs;
    if (options.timeout) {
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
      linger = std::clamp<std::int64_t>(*options.timeout - took.count(), 0, kOutputLingerMs);
    }
    output_end = co_await child->finish_output(linger);
  } catch (...) {
    failure = std::current_exception();
  }

  std::exception_ptr read_failure;
  auto finish = [&]() -> Task<void> {
    if (failure) {
      co_await child->stop(kStopGraceMs);
      work.cancel();
      try {
        co_await work.wait();
      } catch (...) {
        // ignored: the failure that stopped the child is raised instead
      }
    }
    try {  // caught by hand: the child is reaped whatever the readers end with
      co_await readers.wait();
    } catch (...) {
      read_failure = std::current_exception();
    }
    child->reap();
  };
  if (failure) {
    PLATFORM_SHIELDED(finish);
  } else {
    co_await finish();
  }

  bool timed_out = false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const platform::TimeoutError&) {
      timed_out = true;
    }
  }
  if (read_failure) std::rethrow_exception(read_failure);
  // A child that went past the cap and ended before the stop reached it: the run ends there all the same.
  if (end_past_cap && past.stream != nullptr) throw OutputPastCap(past.stream, *options.output_cap);

  RunOutcome outcome;
  outcome.timed_out = timed_out;
  outcome.stdout = out_capture.text(options.stdout_bytes);
  outcome.stderr = err_capture.text();
  if (output_end.held) {
    if (!outcome.stderr.empty() && outcome.stderr.back() != '\n') outcome.stderr.push_back('\n');
    outcome.stderr += output_held_line(output_end.holder);
  }
  if (!timed_out) {
    outcome.status = *status;
    outcome.elapsed = to_i32(exit_at - started_at);
  }
  co_return outcome;
}

}  // namespace trelmont::spawn
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
