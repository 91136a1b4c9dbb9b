#include "internal/spawn/manager.hpp"

#include "platform/error.hpp"
#include "platform/process/process.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/errno/errno.hpp"
#include "trelmont/spawn/child.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace internal::spawn {

namespace process = platform::process;
using platform::Task;

// The state of one child's task: the child itself and, once the task has ended, its result or error.
struct ProcessState {
  std::shared_ptr<process::Child> child;
  bool done = false;
  std::optional<std::int32_t> result;
  std::exception_ptr error;
  platform::Event finished;
};

namespace {

// Captured output arrives in pieces of at most this many bytes.
constexpr std::size_t kPieceBytes = 1024;
// How long the exit status waits for captured output still in flight after the child's exit.
constexpr std::int64_t kOutputSettleMs = 100;

// Appends one output stream to `buffer`, decoded as one continuous stream: a character split across two
// reads is appended whole once its last byte arrives.
Task<void> read_into(std::shared_ptr<process::Child> child, bool is_stdout, std::shared_ptr<Buffer> buffer) {
  auto decoder = std::make_shared<platform::utf::LossyDecoder>();
  process::Sink sink = [buffer, decoder](std::string_view bytes) {
    std::string text = decoder->feed(bytes);
    if (!text.empty()) buffer->write(std::move(text));
  };
  if (is_stdout) {
    co_await child->read_stdout(std::move(sink), kPieceBytes);
  } else {
    co_await child->read_stderr(std::move(sink), kPieceBytes);
  }
  std::string tail = decoder->finish();
  if (!tail.empty()) buffer->write(std::move(tail));
}

std::shared_ptr<Buffer> buffer_of(const Output& output) {
  auto* b = std::get_if<std::shared_ptr<Buffer>>(&output);
  return b ? *b : nullptr;
}

// The child's task: waits for the exit and publishes the status at once; its captured streams are read by
// reader tasks of their own in the manager's group. The task then stays until those streams have ended, so
// that the group's clean-up (a cancel when the manager ends) stops whatever still holds them: SIGTERM to the
// child's group, SIGKILL after the grace, pipes drained and closed. A child still running at that cancel is
// stopped the same way and has no status.
Task<void> run_process(std::shared_ptr<process::Child> child, std::shared_ptr<ProcessState> state,
                       std::shared_ptr<std::optional<std::int32_t>> status) {
  // Caught by hand (here and below): the child is stopped and its waiters told on a cancel too.
  std::exception_ptr failure;
  try {
    *status = co_await child->wait();
    // What the child wrote before it exited is already in its pipes: the readers take it in one turn of the
    // loop, so a caller that reads the buffer after `wait` sees it. Only output held open by another process
    // (a grandchild) is waited for no longer than this.
    try {
      co_await platform::with_timeout_void(kOutputSettleMs,
                                           [child]() -> Task<void> { co_await child->wait_settled(); });
    } catch (const platform::TimeoutError&) {
      // ignored: output still held open after the bound is left to the readers
    }
  } catch (...) {
    // By hand: a cancel too stops the child and tells its waiters below.
    failure = std::current_exception();
  }
  if (!failure) {
    state->result = *status;
    state->done = true;
    state->finished.notify_all();
    try {
      co_await child->wait_settled();
    } catch (...) {
      // By hand: a cancel too stops the child below.
      failure = std::current_exception();
    }
  }
  if (failure) {
    auto stop = [child]() -> Task<void> { co_await child->stop(trelmont::spawn::kStopGraceMs); };
    std::exception_ptr stop_error;
    try {
      PLATFORM_SHIELDED(stop);
    } catch (...) {
      // By hand: the shielded stop's cancel must not skip telling the waiters; the failure is raised below.
      stop_error = std::current_exception();
    }
    if (!state->done) {
      state->done = true;
      state->error =
          platform::is_cancellation(failure) ? std::make_exception_ptr(platform::CancelledError()) : failure;
      state->finished.notify_all();
    }
  }
  child->reap();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

namespace {

// The first character boundary at or after `at` in UTF-8 text (continuation bytes are 10xxxxxx).
std::size_t boundary_after(std::string_view text, std::size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// The last character boundary at or before `at`.
std::size_t boundary_before(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::shared_ptr<Buffer> Buffer::create(std::size_t cap_bytes) {
  auto buffer = std::make_shared<Buffer>();
  buffer->cap_ = cap_bytes;
  return buffer;
}

void Buffer::write(std::string piece) {
  if (cap_ == 0) {
    chunks.push_back(std::move(piece));
    return;
  }
  const std::size_t head_cap = cap_ / 2;
  const std::size_t tail_cap = cap_ - head_cap;
  std::string_view rest(piece);
  if (tail_.empty() && dropped_ == 0 && head_bytes_ < head_cap) {
    std::size_t take =
        rest.size() <= head_cap - head_bytes_ ? rest.size() : boundary_before(rest, head_cap - head_bytes_);
    if (take > 0) {
      chunks.emplace_back(rest.substr(0, take));
      head_bytes_ += take;
    }
    rest.remove_prefix(take);
    if (rest.empty()) return;
    // Once a piece overflows the head, the head is closed even when a character did not fit whole.
    head_bytes_ = head_cap;
  }
  tail_.append(rest);
  // Trimmed only when twice its share, so each byte is moved a bounded number of times.
  if (tail_.size() > 2 * tail_cap) {
    std::size_t cut = boundary_after(tail_, tail_.size() - tail_cap);
    dropped_ += cut;
    tail_.erase(0, cut);
  }
}

std::string Buffer::to_string() {
  if (cap_ != 0 && !tail_.empty()) {
    const std::size_t tail_cap = cap_ - cap_ / 2;
    std::size_t cut = tail_.size() > tail_cap ? boundary_after(tail_, tail_.size() - tail_cap) : 0;
    dropped_ += cut;
    tail_.erase(0, cut);
    std::string text;
    text.reserve(head_bytes_ + tail_.size() + 64);
    for (const auto& c : chunks) text += c;
    if (dropped_ > 0) text += "\n[... " + std::to_string(dropped_) + " bytes of output left out ...]\n";
    text += tail_;
    return text;
  }
  if (chunks.empty()) return {};
  if (chunks.size() > 1) {
    std::size_t size = 0;
    for (const auto& c : chunks) size += c.size();
    std::string joined;
    joined.reserve(size);
    for (const auto& c : chunks) joined += c;
    chunks.clear();
    chunks.push_back(std::move(joined));
  }
  return chunks.front();
}

Task<std::int32_t> Process::wait() const {
  auto state = task;
  while (!state->done) co_await state->finished.wait();
  if (state->error) std::rethrow_exception(state->error);
  co_return *state->result;
}

void Process::kill(std::int32_t signal) const {
  int rc = task && task->child ? task->child->kill(signal) : ESRCH;
  if (rc != 0) throw trelmont::errno_::Errno(rc);
}

void Process::kill_group(std::int32_t signal) const {
  if (task && task->child) task->child->kill_group(signal);
}

std::int32_t Process::system_pid() const { return task && task->child ? task->child->pid() : 0; }

Manager::Manager(std::string root) : root_(std::move(root)) {}
Manager::~Manager() = default;

Pid Manager::new_pid() { return Pid{next_pid++}; }

Task<void> Manager::start() {
  ended_ = nullptr;
  platform::TaskGroup group;
  std::exception_ptr end;
  try {
    // The loop's first step may run at once; a cancel that came first must keep it from serving anything.
    co_await platform::check_cancelled();
    group.spawn(serve(group));
    co_await group.wait();
  } catch (...) {
    // By hand: a cancel is the loop's end, which the children and waiters are told of.
    end = std::current_exception();
  }
  if (!end) end = std::make_exception_ptr(platform::CancelledError());
  if (group.size() > 0) {
    // The wait was refused before it began (a cancel that came first): stop the children here, since they
    // use this manager.
    group.cancel();
    auto settle = [&group]() -> Task<void> {
      try {
        co_await group.wait();
      } catch (...) {
        // ignored: the children were cancelled; only their end matters
      }
    };
    try {
      PLATFORM_SHIELDED(settle);
    } catch (...) {
      // ignored: the manager's own end is raised below either way
    }
  }
  processes.clear();
  ended_ = end;
  while (auto request = requests.try_pop()) request->reply->push(end);
  std::rethrow_exception(end);
}

Task<void> Manager::serve(platform::TaskGroup& group) {
  for (;;) {
    Spawn request = co_await requests.pop();
    // A loop that is ending answers the request it took with the end's error instead of serving it.
    try {
      co_await platform::check_cancelled();
    } catch (...) {
      // By hand: the request is answered with the cancel, which then goes on.
      request.reply->push(std::current_exception());
      throw;
    }
    co_await serve_one(group, std::move(request));
  }
}

Task<void> Manager::serve_one(platform::TaskGroup& group, Spawn request) {
  // A caller that was cancelled while waiting no longer holds its reply queue: nobody would own the child.
  if (request.reply.use_count() == 1) co_return;
  Pid pid = new_pid();
  auto status = std::make_shared<std::optional<std::int32_t>>();
  std::shared_ptr<process::Child> child;
  try {
    auto options = trelmont::spawn::child_options(request.program, request.args,
                                                  request.env.value_or(std::map<std::string, std::string>{}),
                                                  request.cwd);
    options.out = buffer_of(request.stdout) ? process::Stdio::Pipe : process::Stdio::Inherit;
    options.err = buffer_of(request.stderr) ? process::Stdio::Pipe : process::Stdio::Inherit;
    child = co_await process::Child::start(std::move(options));
  } catch (...) {
    // The program could not be started: this request gets the error (a cancel too, caught by hand), the
    // others are still served.
    auto error = std::current_exception();
    request.reply->push(error);
    if (platform::is_cancellation(error)) throw;
    co_return;
  }
  auto state = std::make_shared<ProcessState>();
  state->child = child;
  if (auto b = buffer_of(request.stdout)) group.spawn(read_into(child, true, b));
  if (auto b = buffer_of(request.stderr)) group.spawn(read_into(child, false, b));
  group.spawn(run_process(child, state, status));
  Process handle{pid, status, state, request.stdout, request.stderr};
  processes.emplace(pid, handle);
  request.reply->push(std::move(handle));
}

Task<Process> Manager::spawn(std::string program, std::vector<std::string> args, SpawnOptions options) {
  if (ended_) std::rethrow_exception(ended_);
  auto reply = std::make_shared<platform::Queue<Reply>>();
  requests.push(Spawn{std::move(program), std::move(args), std::move(options.stderr),
                      std::move(options.stdout), std::move(options.cwd), reply, std::move(options.env)});
  Reply answer = co_await reply->pop();
  if (auto* error = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*error);
  co_return std::get<Process>(std::move(answer));
}

}  // namespace internal::spawn
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
