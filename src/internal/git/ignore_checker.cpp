// The batched ignore check: one `git check-ignore --stdin -z --verbose --non-matching` process per walk.
//
// With --verbose and --non-matching git answers every input path with one record of four NUL-terminated
// fields: the source of the matching pattern, its line number, the pattern (with its "!" for a negated one)
// and the path as given. A path that no pattern matches has three empty fields. git flushes its output after
// every path when it writes to a pipe (GIT_FLUSH=1 makes sure), so a batch can be answered while the process
// stays open for the next one.

#include <signal.h>

#include <exception>

#include "internal/git/git.hpp"
#include "platform/process.hpp"
#include "platform/utf.hpp"
#include "trelmont/spawn/child.hpp"

namespace internal::git {

namespace process = platform::process;
using platform::Task;

namespace {

const std::vector<std::string>& checker_args() {
  static const std::vector<std::string> args{"check-ignore", "--stdin", "-z", "--verbose", "--non-matching"};
  return args;
}

// What the pipe readers fill; shared with the reader tasks, which may outlive the session by a moment.
struct Pipes {
  std::string out;  // standard output not parsed yet
  std::string err;
  bool out_ended = false;
  bool err_ended = false;
  platform::Event changed;
};

Task<void> read_out(std::shared_ptr<process::Child> child, std::shared_ptr<Pipes> pipes) {
  try {
    co_await child->read_stdout([pipes](std::string_view bytes) {
      pipes->out.append(bytes);
      pipes->changed.notify_all();
    });
  } catch (...) {
  }
  pipes->out_ended = true;
  pipes->changed.notify_all();
}

Task<void> read_err(std::shared_ptr<process::Child> child, std::shared_ptr<Pipes> pipes) {
  try {
    co_await child->read_stderr([pipes](std::string_view bytes) { pipes->err.append(bytes); });
  } catch (...) {
  }
  pipes->err_ended = true;
  pipes->changed.notify_all();
}

// A failed write means git has ended; the answers stop coming and the readers report the end.
Task<void> write_in(std::shared_ptr<process::Child> child, std::string bytes) {
  try {
    co_await child->write_stdin_some(std::move(bytes));
  } catch (...) {
  }
}

// Takes one whole record off the front of `buffer`: whether it says ignored, and its path. False when the
// buffer does not hold a whole record yet.
bool take_record(std::string& buffer, std::size_t& offset, bool& ignored, std::string& path) {
  std::size_t fields[4];
  std::size_t at = offset;
  for (auto& end : fields) {
    end = buffer.find('\0', at);
    if (end == std::string::npos) return false;
    at = end + 1;
  }
  const bool has_source = fields[0] > offset;
  const std::size_t pattern_start = fields[1] + 1;
  const bool negated = fields[2] > pattern_start && buffer[pattern_start] == '!';
  ignored = has_source && !negated;
  path.assign(buffer, fields[2] + 1, fields[3] - fields[2] - 1);
  offset = at;
  return true;
}

}  // namespace

struct IgnoreChecker::Session {
  std::shared_ptr<process::Child> child;
  std::shared_ptr<Pipes> pipes = std::make_shared<Pipes>();
  platform::TaskGroup tasks;
  bool clean = true;  // false while a batch is under way, and after one did not finish

  ~Session() {
    if (child) child->close_pipes();
  }

  // Waits for the exit and the end of both outputs.
  Task<int> finish() {
    child->close_stdin();
    while (!pipes->out_ended || !pipes->err_ended) co_await pipes->changed.wait();
    int status = co_await child->wait();
    child->reap();
    co_return status;
  }
};

IgnoreChecker::IgnoreChecker(std::optional<std::string> cwd) : cwd_(std::move(cwd)) {}

IgnoreChecker::~IgnoreChecker() {
  if (session_ && session_->child) session_->child->kill_group(SIGKILL);
}

Task<void> IgnoreChecker::start() {
  auto options = trelmont::spawn::child_options("git", checker_args(), {{"GIT_FLUSH", "1"}}, cwd_);
  options.in = process::Stdio::Pipe;
  options.out = process::Stdio::Pipe;
  options.err = process::Stdio::Pipe;
  auto session = std::make_unique<Session>();
  session->child = co_await process::Child::start(std::move(options));
  ++started_;
  session->tasks.spawn(read_out(session->child, session->pipes));
  session->tasks.spawn(read_err(session->child, session->pipes));
  session_ = std::move(session);
}

Task<std::vector<bool>> IgnoreChecker::check(std::vector<std::string> paths) {
  std::vector<bool> answers(paths.size(), false);
  std::string input;
  std::vector<std::size_t> asked;  // indexes of the paths sent to git, in order
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].find('\0') != std::string::npos)
      throw platform::Failure("git check-ignore: a path cannot hold a NUL byte");
    if (paths[i].empty()) continue;
    // A leading ":" starts pathspec magic; "./" in front keeps the name a plain path. git echoes the path as
    // it was sent.
    if (paths[i].front() == ':') input += "./";
    input += paths[i];
    input += '\0';
    asked.push_back(i);
  }
  if (asked.empty()) co_return answers;

  if (session_ && !session_->clean) session_.reset();
  if (!session_) co_await start();
  Session& s = *session_;
  s.clean = false;
  s.tasks.spawn(write_in(s.child, std::move(input)));

  std::size_t answered = 0, offset = 0;
  std::string path;
  while (answered < asked.size()) {
    bool ignored = false;
    if (take_record(s.pipes->out, offset, ignored, path)) {
      const std::string& sent = paths[asked[answered]];
      if (path != sent && !(sent.front() == ':' && path == "./" + sent))
        throw platform::Failure("git check-ignore answered for '" + path + "' instead of '" + sent + "'");
      answers[asked[answered++]] = ignored;
      continue;
    }
    if (s.pipes->out_ended) break;
    s.pipes->out.erase(0, offset);
    offset = 0;
    co_await s.pipes->changed.wait();
  }
  s.pipes->out.erase(0, offset);
  if (answered == asked.size()) {
    s.clean = true;
    co_return answers;
  }

  // git ended before it answered every path: report how it ended.
  int status = co_await s.finish();
  trelmont::spawn::CompletedProcess result;
  result.exec = "git";
  result.args = checker_args();
  result.status = status;
  result.stdout = platform::utf::decode_lossy(s.pipes->out);
  result.stderr = platform::utf::decode_lossy(s.pipes->err);
  session_.reset();
  result.check();
  throw platform::Failure("git check-ignore ended with status " + std::to_string(status) +
                          " before it answered every path");
}

Task<bool> IgnoreChecker::is_ignored(std::string path) {
  std::vector<std::string> one{std::move(path)};
  co_return (co_await check(std::move(one)))[0];
}

Task<void> IgnoreChecker::close() {
  if (!session_) co_return;
  co_await session_->finish();
  session_.reset();
}

}  // namespace internal::git
