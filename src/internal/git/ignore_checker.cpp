// The batched ignore check: one `git check-ignore --stdin -z --verbose --non-matching` process per checker,
// shared by the walks in one working directory.
//
// With --verbose and --non-matching git answers every input path with one record of four NUL-terminated
// fields: the source of the matching pattern, its line number, the pattern (with its "!" for a negated one)
// and the path as given. A path that no pattern matches has three empty fields. git flushes its output after
// every path when it writes to a pipe (GIT_FLUSH=1 makes sure), so a batch can be answered while the process
// stays open for the next one.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "internal/git/git.hpp"
#include "internal/git/starter.hpp"
#include "platform/process/process.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/pathx/pathx.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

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
    // ignored: a failed read ends the stream like its end
  }
  pipes->out_ended = true;
  pipes->changed.notify_all();
}

Task<void> read_err(std::shared_ptr<process::Child> child, std::shared_ptr<Pipes> pipes) {
  try {
    co_await child->read_stderr([pipes](std::string_view bytes) { pipes->err.append(bytes); });
  } catch (...) {
    // ignored: a failed read ends the stream like its end
  }
  pipes->err_ended = true;
  pipes->changed.notify_all();
}

// A failed write means git has ended; the answers stop coming and the readers report the end.
Task<void> write_in(std::shared_ptr<process::Child> child, std::string bytes) {
  try {
    co_await child->write_stdin_some(std::move(bytes));
  } catch (...) {
    // ignored: a failed read ends the stream like its end
  }
}

}  // namespace

bool take_ignore_record(std::string& buffer, std::size_t& offset, bool& ignored, std::string& path) {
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

namespace {

// The excludes file a git started in `cwd` reads, and what it is given instead: the user's file is read here
// (without blocking, only as a regular file, within kGitFileBytes) and git reads the copy that was
// checked, or none. So a FIFO there never holds git in its open, nor a device or a sparse file fills it.
struct ExcludesFile {
  std::optional<std::string> source;  // the file git's configuration names (or its default); none: no file
  RuleFileStamp stamp;                // the source as it was read
  std::string copy_dir;               // the private temporary folder holding the copy; empty: none
  std::string copy;                   // what git is given: the copy, or "" (no excludes file)
};

// Removes the copy and its folder; what cannot be removed is left (it is in a private temporary folder).
void remove_copy(ExcludesFile& excludes) {
  if (excludes.copy_dir.empty()) return;
  (void)::unlink(excludes.copy.c_str());
  (void)::rmdir(excludes.copy_dir.c_str());
  excludes.copy_dir.clear();
}

// Reads the excludes file and puts what passed into a copy of this process's own. A file refused (no regular
// file, past the bound) or unreadable is named in one warning line and git gets none.
Task<ExcludesFile> checked_excludes_file(std::optional<std::string> cwd) {
  ExcludesFile out;
  std::optional<ExcludesSetting> setting = co_await excludes_setting(cwd);
  // git's configuration that cannot be read gives git no excludes file: git then says what it fails on.
  if (!setting || !setting->file) co_return out;
  out.source = setting->file;
  out.stamp = rule_file_stamp(*out.source);
  std::optional<std::string> bytes;
  if (auto failure =
          co_await platform::failure_of(trelmont::fsx::read_record_file(*out.source, kGitFileBytes), bytes)) {
    try {
      std::rethrow_exception(failure);
    } catch (const platform::OsError& e) {
      // A missing file is no fault: git would pass it over too.
      if (e.code() != ENOENT && e.code() != ENOTDIR) trelmont::fsx::bounds::warn_passed_over(*out.source, e);
    } catch (const std::exception& e) {
      trelmont::fsx::bounds::warn_passed_over(*out.source, e);
    }
    co_return out;
  }
  if (bytes->empty()) co_return out;
  if (auto failure = co_await platform::failure_of([&]() -> Task<void> {
        out.copy_dir =
            trelmont::fsx::mkdtemp(trelmont::pathx::join(trelmont::os::tmpdir(), "tarnwick-git-XXXXXX"));
        out.copy = out.copy_dir + "/excludes";
        co_await trelmont::fsx::write_bytes_no_follow(out.copy, std::move(*bytes), 0600);
      })) {
    trelmont::fsx::bounds::warn_passed_over(*out.source,
                                            "not copied for git (" + platform::error_text(failure) + ")");
    remove_copy(out);
    out.copy.clear();
  }
  co_return out;
}

}  // namespace

struct IgnoreChecker::Session {
  std::shared_ptr<process::Child> child;
  std::shared_ptr<Pipes> pipes = std::make_shared<Pipes>();
  platform::TaskGroup tasks;
  bool clean = true;  // false while a batch is under way, and after one did not finish
  ExcludesFile excludes;

  ~Session() {
    if (child) child->close_pipes();
    remove_copy(excludes);
  }

  // Waits for the exit, the end of both outputs and of every task of the session, so that the session can
  // go away without cancelling a task.
  Task<int> finish() {
    child->close_stdin();
    while (!pipes->out_ended || !pipes->err_ended) co_await pipes->changed.wait();
    int status = co_await child->wait();
    child->reap();
    co_await tasks.wait();
    co_return status;
  }
};

namespace {

// Sessions of checkers that went away while their git still ran finish here. The group is never destroyed,
// so nothing is cancelled when the program ends.
platform::TaskGroup& abandoned_sessions() {
  static auto* group = new platform::TaskGroup();
  return *group;
}

Task<void> finish_abandoned(std::unique_ptr<IgnoreChecker::Session> session) { co_await session->finish(); }

}  // namespace

IgnoreChecker::IgnoreChecker(std::optional<std::string> cwd) : cwd_(std::move(cwd)) {}

IgnoreChecker::~IgnoreChecker() {
  if (!session_) return;
  session_->child->kill_group(SIGKILL);
  abandoned_sessions().spawn(finish_abandoned(std::move(session_)));
}

Task<void> IgnoreChecker::start() {
  auto session = std::make_unique<Session>();
  session->excludes = co_await checked_excludes_file(cwd_);
  // The excludes file's lookup ran git and so checked git's configuration files; the starter checks them
  // again for this git, as a file may have been swapped in between.
  std::vector<std::string> args{"-c", "core.excludesFile=" + session->excludes.copy};
  args.insert(args.end(), checker_args().begin(), checker_args().end());
  session->child = co_await start_git_child(std::move(args), cwd_, {{"GIT_FLUSH", "1"}});
  ++started_;
  session->tasks.spawn(read_out(session->child, session->pipes));
  session->tasks.spawn(read_err(session->child, session->pipes));
  session_ = std::move(session);
}

namespace {

// The failure of a git that ended before it answered every path.
std::exception_ptr ended_early(int status, const Pipes& pipes) {
  trelmont::spawn::CompletedProcess result;
  result.exec = git_program();
  result.args = checker_args();
  result.status = status;
  result.stdout = platform::utf::decode_lossy(pipes.out);
  result.stderr = platform::utf::decode_lossy(pipes.err);
  if (status != 0) return std::make_exception_ptr(trelmont::spawn::Failed(std::move(result)));
  return std::make_exception_ptr(
      platform::Failure("git check-ignore ended with status 0 before it answered every path"));
}

bool is_held(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const GitHeld&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool is_timeout(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::TimeoutError&) {
    return true;
  } catch (...) {
    return false;  // another failure: the caller raises it
  }
}

}  // namespace

Task<IgnoreChecker::Asked> IgnoreChecker::ask(const std::vector<std::string>& paths,
                                              std::vector<std::size_t> asked,
                                              std::vector<std::optional<bool>>& answers) {
  std::string input;
  for (std::size_t i : asked) {
    // A leading ":" starts pathspec magic; "./" in front keeps the name a plain path. git echoes the path as
    // it was sent.
    if (paths[i].front() == ':') input += "./";
    input += paths[i];
    input += '\0';
  }
  // A batch that did not finish (a cancel, a mismatch) leaves its git behind: stop it and start anew. So
  // does a git that holds an excludes file since changed.
  if (session_ && !session_->clean) discard_session();
  // After a git that was held past its bound, none starts while the starter holds the folder (until a rule
  // file or another file git reads there changes): the walk goes on as it does where git cannot run, rather
  // than waiting the bound again for every folder.
  if (held_) {
    if (co_await platform::run_blocking([&] { return git_held_in(cwd_); })) co_return Asked{0, true, held_};
    held_ = nullptr;
  }
  if (session_ && session_->excludes.source &&
      rule_file_stamp(*session_->excludes.source) != session_->excludes.stamp)
    discard_session();
  const bool fresh = !session_;
  if (fresh) {
    // A git of another kind held in the folder: this one is not started either (GitHeld).
    std::exception_ptr refused = co_await platform::failure_of(start());
    if (refused && is_held(refused)) {
      held_ = refused;
      co_return Asked{0, true, held_};
    }
    if (refused) std::rethrow_exception(refused);
  }
  Session& s = *session_;
  s.clean = false;
  s.tasks.spawn(write_in(s.child, std::move(input)));

  std::size_t answered = 0, offset = 0;
  std::string path;
  while (answered < asked.size()) {
    bool ignored = false;
    if (take_ignore_record(s.pipes->out, offset, ignored, path)) {
      const std::string& sent = paths[asked[answered]];
      if (path != sent && !(sent.front() == ':' && path == "./" + sent))
        throw platform::Failure("git check-ignore answered for '" + path + "' instead of '" + sent + "'");
      answers[asked[answered++]] = ignored;
      // git read its excludes file before its first answer: the copy is no longer needed.
      remove_copy(s.excludes);
      continue;
    }
    if (s.pipes->out_ended) break;
    s.pipes->out.erase(0, offset);
    offset = 0;
    // git that gives nothing for the whole bound is held (a FIFO it opened, a file that never ends): it is
    // ended and named, and its paths get no answer, as where git cannot run.
    std::exception_ptr waited = co_await platform::failure_of(platform::with_timeout_void(
        kGitQueryMs, [pipes = s.pipes]() -> Task<void> { return pipes->changed.wait(); }));
    if (!waited) continue;
    if (!is_timeout(waited)) std::rethrow_exception(waited);
    say_git_ended(checker_args(), cwd_, kGitQueryMs);
    std::string out = platform::utf::decode_lossy(s.pipes->out),
                err = platform::utf::decode_lossy(s.pipes->err);
    co_await platform::run_blocking_void([&] { note_git_held(checker_args(), cwd_, kGitQueryMs, out, err); });
    discard_session();
    held_ = std::make_exception_ptr(trelmont::spawn::TimedOut(kGitQueryMs, std::move(out), std::move(err)));
    co_return Asked{answered, fresh, held_};
  }
  s.pipes->out.erase(0, offset);
  if (answered == asked.size()) {
    s.clean = true;
    co_return Asked{answered, fresh, nullptr};
  }
  int status = co_await s.finish();
  std::exception_ptr failure = ended_early(status, *s.pipes);
  session_.reset();
  co_return Asked{answered, fresh, failure};
}

Task<std::vector<bool>> IgnoreChecker::check(std::vector<std::string> paths) {
  std::vector<std::optional<bool>> answers(paths.size(), false);
  std::vector<std::size_t> asked;  // indexes of the paths sent to git, in order
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (has_nul(paths[i])) throw platform::Failure("git check-ignore: a path cannot hold a NUL byte");
    if (!paths[i].empty()) asked.push_back(i);
  }
  if (!asked.empty()) {
    Asked outcome = co_await ask(paths, std::move(asked), answers);
    if (outcome.failure) std::rethrow_exception(outcome.failure);
  }
  std::vector<bool> out(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) out[i] = *answers[i];
  co_return out;
}

Task<std::vector<std::optional<bool>>> IgnoreChecker::check_each(std::vector<std::string> paths) {
  std::vector<std::optional<bool>> answers(paths.size(), false);
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (has_nul(paths[i])) {
      answers[i] = std::nullopt;
    } else if (!paths[i].empty()) {
      pending.push_back(i);
    }
  }
  while (!pending.empty()) {
    Asked outcome = co_await ask(paths, pending, answers);
    if (!outcome.failure) break;
    last_failure_ = outcome.failure;
    // The path git was answering when it ended failed; a fresh git that fails on its first path refuses
    // every path (not a repository, for example), so the rest fails with it.
    const std::size_t failed_at = outcome.answered;
    const bool everything = (outcome.fresh && failed_at == 0) || held_ != nullptr;
    for (std::size_t k = failed_at; k < (everything ? pending.size() : failed_at + 1); ++k)
      answers[pending[k]] = std::nullopt;
    if (everything) break;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(failed_at + 1));
  }
  co_return answers;
}

Task<bool> IgnoreChecker::is_ignored(std::string path) {
  std::vector<std::string> one{std::move(path)};
  co_return (co_await check(std::move(one)))[0];
}

void IgnoreChecker::discard_session() {
  if (!session_) return;
  session_->child->kill_group(SIGKILL);
  abandoned_sessions().spawn(finish_abandoned(std::move(session_)));
}

void IgnoreChecker::note_rule_files(const std::vector<std::pair<std::string, RuleFileStamp>>& files) {
  if (held_) {
    for (const auto& [path, stamp] : files) {
      auto it = rule_files_.find(path);
      if (it == rule_files_.end() || it->second != stamp) held_ = nullptr;
    }
  }
  bool changed = false;
  if (session_) {
    for (const auto& [path, stamp] : files) {
      auto it = rule_files_.find(path);
      if (it != rule_files_.end() && it->second != stamp) {
        changed = true;
        break;
      }
    }
  }
  // Without a running process, or with one that may have read a file since changed, the stamps of this call
  // are all a (new) process will have read.
  if (!session_ || changed) rule_files_.clear();
  if (changed) discard_session();
  for (const auto& [path, stamp] : files) rule_files_.insert_or_assign(path, stamp);
}

std::shared_ptr<SharedIgnoreChecker> shared_ignore_checker(const std::string& cwd) {
  // The most recently used first; never destroyed, so no process is stopped while the program ends. A
  // server whose agents work in many folders keeps the git processes of the last few only: the checker used
  // longest ago goes (its git is stopped once no walk holds it).
  constexpr std::size_t kKept = 8;
  static auto* checkers = new std::vector<std::shared_ptr<SharedIgnoreChecker>>();
  auto& list = *checkers;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]->cwd != cwd) continue;
    std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i),
                list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return list.front();
  }
  list.insert(list.begin(), std::make_shared<SharedIgnoreChecker>(cwd));
  if (list.size() > kKept) list.pop_back();
  return list.front();
}

Task<void> IgnoreChecker::close() {
  if (!session_) co_return;
  co_await session_->finish();
  session_.reset();
}

}  // namespace internal::git
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
