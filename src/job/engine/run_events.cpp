#include "job/engine/run_events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "internal/jsonx/record.hpp"
#include "job/store/io.hpp"
#include "job/store/record_reader.hpp"
#include "job/store/store.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/sys.hpp"

// A run event's JSON form (one line of the run's events.jsonl), members in write order.
namespace internal::jsonx {

JSONX_RECORD_FORM(job::JobRunEvent, field("run_id", &R::run_id), field("job_id", &R::job_id),
                  field("event_type", &R::event_type), field("timestamp", &R::timestamp),
                  field("step_id", &R::step_id),
                  field<Via<job::run_status_to_json, job::run_status_from_json>>("status", &R::status),
                  field("message", &R::message), field("data", &R::data));
JSONX_MISSING_ORDER(job::JobRunEvent, "timestamp", "run_id", "message", "job_id", "event_type", "data");

}  // namespace internal::jsonx

namespace job {

using platform::Task;

JSONX_RECORD_CODECS(JobRunEvent)

namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// One open log: its descriptor and the queue of this process's appenders. Kept while appenders use it.
struct OpenLog {
  platform::Semaphore turn{1};
  int fd = -1;
  std::size_t users = 0;
};

std::map<std::string, std::shared_ptr<OpenLog>>& open_logs() {
  static std::map<std::string, std::shared_ptr<OpenLog>> logs;
  return logs;
}

// How much of a log an append looks at: the check for a torn last line looks this far back from the end for
// the line feed before it, and the check for a blank log this far from the start. An event's line is far
// shorter, so a log whose last line is longer (a file planted in the log's place, a sparse one of gigabytes)
// is left as it is and only appended to: the listing, which refuses a log past its bound, passes it over.
constexpr off_t kAppendLooksAt = off_t{1} << 20;

// Reads `want` bytes at `offset` into `buffer`; false when the file ended first (it shrank meanwhile).
bool read_at_blocking(int fd, const std::string& path, char* buffer, std::size_t want, off_t offset) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, buffer + got, want - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw platform::OsError(errno, "read", path);
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// True when the file holds anything but white space; reads only up to the first such byte, and takes a file
// whose first kAppendLooksAt bytes are all white space as holding something (it is then only appended to).
bool has_content_blocking(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw platform::OsError(errno, "fstat", path);
  if (st.st_size == 0) return false;
  char buffer[4096];
  for (off_t offset = 0; offset < st.st_size; offset += static_cast<off_t>(sizeof buffer)) {
    if (offset >= kAppendLooksAt) return true;
    const auto want = static_cast<std::size_t>(std::min<off_t>(st.st_size - offset, sizeof buffer));
    if (!read_at_blocking(fd, path, buffer, want, offset)) return false;
    for (std::size_t i = 0; i < want; ++i)
      if (!is_blank_char(buffer[i])) return true;
  }
  return false;
}

// Logs already checked for a torn last line by this process.
std::set<std::string>& checked_logs() {
  static std::set<std::string> paths;
  return paths;
}

bool is_json(std::string_view text) {
  try {
    (void)platform::json::parse(text);
    return true;
  } catch (const platform::json::ParseError&) {
    return false;
  }
}

// Cuts a last line that is not valid JSON, left by a crash during an append, back to the line feed before
// it (an empty file when it is the only line). Reads the file backwards up to that line feed only, and at
// most kAppendLooksAt bytes: a longer last line is no torn append of this log and is left alone.
void cut_torn_tail_blocking(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw platform::OsError(errno, "fstat", path);
  const off_t size = st.st_size;
  const off_t floor = size > kAppendLooksAt ? size - kAppendLooksAt : 0;
  off_t position = size;
  off_t line_start = -1;  // just after the last line feed, once found
  char buffer[4096];
  while (position > floor && line_start < 0) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(position - floor, sizeof buffer));
    const off_t start = position - static_cast<off_t>(want);
    if (!read_at_blocking(fd, path, buffer, want, start)) return;  // shrunk meanwhile: leave it alone
    const std::size_t newline = std::string_view(buffer, want).rfind('\n');
    if (newline != std::string_view::npos) line_start = start + static_cast<off_t>(newline) + 1;
    position = start;
  }
  if (line_start < 0) {
    if (floor > 0) return;  // no line feed in the bytes looked at
    line_start = 0;
  }
  std::string tail(static_cast<std::size_t>(size - line_start), '\0');
  if (!read_at_blocking(fd, path, tail.data(), tail.size(), line_start)) return;
  std::string_view last = trim_blank(tail);
  if (last.empty() || is_json(last)) return;
  const off_t cut = line_start > 0 ? line_start - 1 : 0;
  if (::ftruncate(fd, cut) != 0) throw platform::OsError(errno, "ftruncate", path);
}

void append_line_blocking(int fd, const std::string& path, const std::string& line) {
  if (has_content_blocking(fd, path)) {
    trelmont::fsx::sys::write_fully(fd, "\n" + line);
    return;
  }
  if (::ftruncate(fd, 0) != 0) throw platform::OsError(errno, "ftruncate", path);
  trelmont::fsx::sys::write_fully(fd, line);
}

// How long an append waits for the log's lock that another process holds (for one line's write).
constexpr auto kLogLockWait = std::chrono::seconds(10);

// The log's lock between processes, held for one append: an open-file-description lock (F_OFD_SETLK) on the
// whole file, so that a descriptor of the log that a reader of this process closes meanwhile cannot end it.
// Waits with a short sleep, on the worker thread, for at most kLogLockWait.
class LogLock {
 public:
  LogLock(int fd, const std::string& path) : fd_(fd) {
    struct flock region{};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    const auto deadline = std::chrono::steady_clock::now() + kLogLockWait;
    for (;;) {
      if (::fcntl(fd_, F_OFD_SETLK, &region) == 0) return;
      const int err = errno;
      if (err == EINTR) continue;
      if ((err != EAGAIN && err != EACCES) || std::chrono::steady_clock::now() >= deadline)
        throw platform::OsError(err, "lock", path);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
  ~LogLock() {
    struct flock region{};
    region.l_type = F_UNLCK;
    region.l_whence = SEEK_SET;
    (void)::fcntl(fd_, F_OFD_SETLK, &region);
  }

 private:
  int fd_;
};

// With the log's turn held, on a worker thread: the run's directory and the open when the log is not open
// yet (the directory's failure shows as the open's), then under the log's lock between processes the check
// for a torn last line when asked and the line. The lock makes the look at the log's end and the write one
// step for every process appending: none cuts, empties or joins a line another one writes.
void append_to_open_log_blocking(OpenLog& log, const std::string& dir, const std::string& path,
                                 const std::string& line, bool check_tail) {
  if (log.fd < 0) {
    store_io::make_directories_quietly_blocking({dir});
    // Opened without blocking and taken only as a regular file: a FIFO planted there is never written into
    // until it fills and holds the run.
    int fd = trelmont::fsx::sys::open_or_throw(
        path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw trelmont::fsx::bounds::not_regular(path, S_ISDIR(st.st_mode));
    }
    if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    log.fd = fd;
  }
  LogLock locked(log.fd, path);
  if (check_tail) cut_torn_tail_blocking(log.fd, path);
  append_line_blocking(log.fd, path, line);
  // An event log is of the record class: the barrier at the run's end flushes it with the run's records.
  trelmont::fsx::join_durability_barrier(path);
}

// After an append (or an attempt): one user fewer; the last one closes the log and forgets it.
void let_go_of_log(const std::string& path, const std::shared_ptr<OpenLog>& log) noexcept {
  if (--log->users != 0) return;
  if (log->fd >= 0) ::close(log->fd);
  log->fd = -1;
  auto& logs = open_logs();
  if (auto it = logs.find(path); it != logs.end() && it->second == log) logs.erase(it);
}

}  // namespace

Task<void> SystemStore::append_run_event(JobRunEvent event) {
  std::string path = run_events_file(event.run_id);
  std::string dir = run_dir(event.run_id);
  co_await ensure_directories();
  std::string line = platform::json::write(event.to_json());

  auto& logs = open_logs();
  std::shared_ptr<OpenLog> log = logs[path];
  if (!log) log = logs[path] = std::make_shared<OpenLog>();
  ++log->users;
  // The turn, then the log's use, are given back however the append ends, a cancel too.
  auto let_go = platform::defer([&] { let_go_of_log(path, log); });
  auto turn = co_await log->turn.acquire_permit();
  // One call on the worker pool: the run's directory (its failure shows as the open's), the open, the check
  // for a torn last line (once per log and process), the append.
  const bool check_tail = !checked_logs().contains(path);
  OpenLog& open_log = *log;  // its turn is held, so only this call touches it meanwhile
  co_await platform::run_blocking_void(
      [&] { append_to_open_log_blocking(open_log, dir, path, line, check_tail); });
  if (check_tail) checked_logs().insert(path);
}

namespace detail {

struct HeldRunEventLogs::Log {
  std::string path;
  std::string dir;
  std::shared_ptr<OpenLog> log;
  bool check_tail = false;
  bool appended = false;  // set on the worker thread while the turn is held, read after the call
};

bool HeldRunEventLogs::try_hold(const SystemStore& store, const std::vector<JobRunEvent>& events) {
  release();
  std::vector<std::shared_ptr<Log>> logs;
  std::vector<std::pair<std::size_t, std::string>> lines;
  // Every path first, so that a bad run id raises before any turn is taken.
  for (const JobRunEvent& event : events) {
    std::string path = store.run_events_file(event.run_id);
    std::size_t at = 0;
    while (at < logs.size() && logs[at]->path != path) ++at;
    if (at == logs.size()) {
      auto held = std::make_shared<Log>();
      held->path = std::move(path);
      held->dir = store.run_dir(event.run_id);
      logs.push_back(std::move(held));
    }
    lines.emplace_back(at, platform::json::write(event.to_json()));
  }
  auto& open = open_logs();
  for (std::size_t i = 0; i < logs.size(); ++i) {
    Log& held = *logs[i];
    std::shared_ptr<OpenLog>& entry = open[held.path];
    if (!entry) entry = std::make_shared<OpenLog>();
    std::shared_ptr<OpenLog> slot = entry;  // a copy: letting go may erase the map's entry
    ++slot->users;
    if (!slot->turn.try_acquire()) {
      let_go_of_log(held.path, slot);
      for (std::size_t j = 0; j < i; ++j) {
        logs[j]->log->turn.release();
        let_go_of_log(logs[j]->path, logs[j]->log);
      }
      return false;
    }
    held.log = slot;
    held.check_tail = !checked_logs().contains(held.path);
  }
  logs_ = std::move(logs);
  lines_ = std::move(lines);
  return true;
}

void HeldRunEventLogs::append_blocking() {
  for (const auto& [at, line] : lines_) {
    Log& held = *logs_[at];
    append_to_open_log_blocking(*held.log, held.dir, held.path, line, held.check_tail && !held.appended);
    held.appended = true;
  }
}

void HeldRunEventLogs::release() noexcept {
  for (const std::shared_ptr<Log>& held : logs_) {
    if (held->appended && held->check_tail) checked_logs().insert(held->path);
    held->log->turn.release();
    let_go_of_log(held->path, held->log);
  }
  logs_.clear();
  lines_.clear();
}

}  // namespace detail

Task<std::vector<JobRunEvent>> SystemStore::list_run_events(std::string run_id) {
  std::string path = run_events_file(run_id);
  std::vector<JobRunEvent> events;
  // A log that is no regular file or is past its bound is said and passed over: the run shows no events.
  std::optional<std::string> read =
      co_await trelmont::fsx::bounds::read_optional_file(path, trelmont::fsx::bounds::kRunLogBytes);
  if (!read) co_return events;
  std::string text = trelmont::fsx::as_text(std::move(*read));

  struct Line {
    std::string_view text;
    std::size_t number;  // 1-based, blank lines counted
  };
  std::vector<Line> lines;
  std::string_view rest = text;
  for (std::size_t number = 1;; ++number) {
    std::size_t end = rest.find('\n');
    std::string_view piece = trim_blank(rest.substr(0, end));
    if (!piece.empty()) lines.push_back({piece, number});
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::vector<std::pair<std::size_t, std::string>> skipped;  // line number, message
  for (std::size_t i = 0; i < lines.size(); ++i) {
    boost::json::value value;
    try {
      value = platform::json::parse(lines[i].text);
    } catch (const platform::json::ParseError& e) {
      // A line torn by a crash: the last one is an interrupted append; one elsewhere is reported and left.
      if (i + 1 < lines.size())
        skipped.emplace_back(lines[i].number, "Skipped a torn run event at " + path + " line " +
                                                  std::to_string(lines[i].number) + ": " + e.text());
      continue;
    }
    try {
      events.push_back(JobRunEvent::from_json(value));
    } catch (const platform::json::DecodeError& e) {
      throw platform::Failure("Failed to parse run event from " + path + ": " + e.decode_text());
    }
  }
  // A copy, so that a replacement of the logger during the write cannot pull it away.
  internal::pino::Logger logger = run_events_logger();
  // A record that cannot be written does not fail the listing either.
  for (auto& [number, message] : skipped) {
    (void)co_await platform::failure_of(
        logger.warn(std::move(message), internal::pino::Fields{{"file", path}, {"line", number}}));
  }
  co_return events;
}

namespace {
internal::pino::Logger& current_logger() {
  static internal::pino::Logger logger =
      internal::pino::logger("Job", internal::pino::Level::Info, internal::pino::Transport::console());
  return logger;
}
}  // namespace

const RunEndKind& run_end_kind(RunStatus status) {
  for (const RunEndKind& kind : kRunEndKinds)
    if (kind.status == status) return kind;
  return kRunEndKinds.front();
}

const RunEndKind* run_end_kind_of_event(std::string_view event_type) {
  for (const RunEndKind& kind : kRunEndKinds)
    if (kind.event_type == event_type) return &kind;
  return nullptr;
}

std::string_view recovered_from(const std::vector<JobStepRun>& steps) {
  for (const JobStepRun& step : steps)
    for (const StepRecoverySource& recovery : {kDelegateStepRecovery, kAnalysisOutputStepRecovery})
      if (step.recovered_by == recovery.name) return recovery.source;
  return "terminal step runs";
}

std::optional<std::pair<JobRunEvent, RunStatus>> logged_run_end(const std::vector<JobRunEvent>& events) {
  std::optional<std::pair<JobRunEvent, RunStatus>> end;
  for (const JobRunEvent& event : events) {
    if (event.event_type == "job.started" || event.event_type == "job.resumed")
      end.reset();
    else if (const RunEndKind* kind = run_end_kind_of_event(event.event_type))
      end.emplace(event, kind->status);
  }
  return end;
}

bool logged_run_start(const std::vector<JobRunEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const JobRunEvent& event) {
    return event.event_type == "job.started" || event.event_type == "job.resumed";
  });
}

const internal::pino::Logger& run_events_logger() { return current_logger(); }

internal::pino::Logger set_run_events_logger(internal::pino::Logger replacement) {
  internal::pino::Logger old = current_logger();
  current_logger() = std::move(replacement);
  return old;
}

}  // namespace job
