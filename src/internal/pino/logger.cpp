#include "internal/pino/logger.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/stream_parser.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/error.hpp"
#include "platform/json/stream.hpp"
#include "platform/json/value.hpp"
#include "trelmont/fsx/open.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/pathx/pathx.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::pino {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "Trace";
    case Level::Debug:
      return "Debug";
    case Level::Info:
      return "Info";
    case Level::Warn:
      return "Warn";
    case Level::Error:
      return "Error";
    case Level::Fatal:
      return "Fatal";
  }
  return "Info";
}

std::shared_ptr<Transport> Transport::console() { return std::make_shared<Transport>(Kind::Console); }
std::shared_ptr<Transport> Transport::discard() { return std::make_shared<Transport>(Kind::Discard); }
std::shared_ptr<Transport> Transport::file(std::string path) {
  return std::make_shared<Transport>(Kind::File, std::move(path));
}

std::shared_ptr<Transport> Transport::parse(std::string_view text) {
  auto colon = text.find(':');
  std::string_view scheme = colon == std::string_view::npos ? text : text.substr(0, colon);
  std::string_view rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  if (scheme == "console") {
    if (!rest.empty()) throw InvalidTransport(std::string(text));
    return console();
  }
  if (scheme == "file") return file(std::string(rest));
  throw InvalidTransport(std::string(scheme));
}

Transport::~Transport() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A path holding a NUL byte would name a different file once cut at the NUL; it is refused instead.
void refuse_nul(const std::string& path, const char* operation) {
  if (path.find('\0') != std::string::npos) throw platform::OsError(EINVAL, operation, path);
}

}  // namespace

platform::Task<void> mkdir(std::string dir) {
  refuse_nul(dir, "mkdir");
  std::vector<std::string> missing;
  std::string current = dir;
  while (!current.empty() && current != ".") {
    bool exists = co_await platform::run_blocking([&] { return ::access(current.c_str(), F_OK) == 0; });
    if (exists) break;
    missing.push_back(current);
    std::string parent = trelmont::pathx::dirname(current);
    if (parent == current) break;
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int err = co_await platform::run_blocking([&] { return ::mkdir(it->c_str(), 0755) == 0 ? 0 : errno; });
    if (err != 0 && err != EEXIST) throw platform::OsError(err, "mkdir", *it);
  }
}

platform::Task<void> Transport::open_file() {
  refuse_nul(path_, "open");
  co_await mkdir(trelmont::pathx::dirname(path_));
  std::string path = path_;
  auto [fd, err] = co_await platform::run_blocking([path] {
    // Always append, also when the file is created here: a missing file has nothing to truncate, and a
    // descriptor without O_APPEND would write from its own offset over the lines that another transport, or a
    // concurrent first record, appends to the same file (and truncating one created meanwhile drops them).
    int opened = trelmont::fsx::open_for_append(path, 0644);
    return std::pair<int, int>(opened, opened < 0 ? errno : 0);
  });
  if (fd < 0) throw platform::OsError(err, "open", path);
  fd_ = fd;
}

namespace {

struct WriteOutcome {
  int error = 0;           // errno of the failed write, 0 when the whole line went out
  bool left_torn = false;  // part of the line stayed in the file
};

// Appends the pieces of one line, continuing after short writes; after a failed write nothing more is
// written. When a write fails after part of the line went out, the part is cut off again if it is still the
// end of the file (nothing else was appended after it).
class LineAppender {
 public:
  explicit LineAppender(int fd) : fd_(fd) {}

  void append(std::string_view piece) {
    std::size_t off = 0;
    while (outcome_.error == 0 && off < piece.size()) {
      ssize_t n = ::write(fd_, piece.data() + off, piece.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        written_ += static_cast<std::size_t>(n);
        continue;
      }
      outcome_ = WriteOutcome{n < 0 ? errno : ENOSPC, written_ > 0};
    }
  }

  WriteOutcome finish() {
    if (outcome_.left_torn) {
      struct stat st{};
      off_t end = ::lseek(fd_, 0, SEEK_CUR);
      if (end >= 0 && ::fstat(fd_, &st) == 0 && st.st_size == end &&
          ::ftruncate(fd_, end - static_cast<off_t>(written_)) == 0)
        outcome_.left_torn = false;
    }
    return outcome_;
  }

 private:
  int fd_;
  std::size_t written_ = 0;
  WriteOutcome outcome_;
};

// The compact text of `record` without its closing brace, ready for one more member.
std::string open_record(const boost::json::object& record) {
  std::string head = platform::json::write(record);
  head.pop_back();
  if (!record.empty()) head.push_back(',');
  return head;
}

}  // namespace

platform::Task<void> Transport::write_line(std::string line) {
  co_await write_pieces([line = std::move(line)](const Sink& sink) { sink(line); });
}

platform::Task<void> Transport::write_pieces(Producer produce) {
  auto turn = co_await turn_.acquire_permit();
  if (fd_ < 0) co_await open_file();
  const bool fresh_line = torn_;
  int fd = fd_;
  auto outcome = co_await platform::run_blocking([fd, fresh_line, &produce] {
    LineAppender appender(fd);
    if (fresh_line) appender.append("\n");
    produce([&appender](std::string_view piece) { appender.append(piece); });
    return appender.finish();
  });
  if (outcome.error == 0) {
    torn_ = false;
    co_return;
  }
  // A piece that stayed in the file (of this line, or of an earlier one nothing could be appended to) means
  // the next record has to start on a fresh line.
  torn_ = torn_ || outcome.left_torn;
  throw platform::OsError(outcome.error, "write", path_);
}

namespace {

// Where console records go: standard output, or standard error once a command asked for machine-readable
// output.
std::atomic<int> console_fd{STDOUT_FILENO};

void write_all(int fd, std::string_view text);

// Request lines waiting for the end of the loop's turn (see Logger::info_batched). Records are written on the
// loop's thread only, like all program state; what waits is written at exit too.
class ConsoleBatch {
 public:
  ConsoleBatch() = default;
  ConsoleBatch(const ConsoleBatch&) = delete;
  ConsoleBatch& operator=(const ConsoleBatch&) = delete;
  ~ConsoleBatch() { flush(); }

  void add(std::string_view line) {
    pending_ += line;
    if (pending_.size() >= kMostWaiting) {
      flush();
      return;
    }
    if (scheduled_) return;
    scheduled_ = platform::run_later_on_loop([this] {
      scheduled_ = false;
      flush();
    });
    if (!scheduled_) flush();
  }

  void flush() {
    if (pending_.empty()) return;
    write_all(console_fd.load(std::memory_order_relaxed), pending_);
    pending_.clear();
  }

 private:
  static constexpr std::size_t kMostWaiting = std::size_t{64} * 1024;
  std::string pending_;
  bool scheduled_ = false;  // a flush is queued on the loop
};

ConsoleBatch& console_batch() {
  static ConsoleBatch batch;
  return batch;
}

void write_stdout(std::string_view text) {
  write_to_descriptor(console_fd.load(std::memory_order_relaxed), text);
}

// A console record's JSON text as a terminal may be shown it: the JSON writer leaves DEL and the C1
// controls (U+0080..U+009F, C2 80..C2 9F in UTF-8) as they are, which a terminal obeys (C2 9B is a CSI), so
// they become \u escapes here: the same JSON value, nothing left for the terminal to act on. The writer's
// text is UTF-8 and those bytes stand only inside strings. `lead` carries a C2 that ended the last piece of
// a record written in pieces.
std::string shown_json(std::string_view text, bool& lead) {
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (lead) {
      lead = false;
      if (c >= 0x80 && c <= 0x9F) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        continue;
      }
      out += '\xC2';
    }
    if (c == 0xC2) {
      lead = true;
    } else if (c == 0x7F) {
      out += "\\u007f";
    } else {
      out += ch;
    }
  }
  return out;
}

// A whole record's line as shown_json shows it.
std::string shown_record(std::string_view line) {
  bool lead = false;
  std::string shown = shown_json(line, lead);
  if (lead) shown += '\xC2';
  return shown;
}

void write_all(int fd, std::string_view text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_to_descriptor(int fd, std::string_view text) {
  console_batch().flush();
  write_all(fd, text);
}

void flush_console() { console_batch().flush(); }

void console_to_standard_error() {
  console_batch().flush();
  console_fd.store(STDERR_FILENO, std::memory_order_relaxed);
}

platform::Task<void> Transport::write(const boost::json::object& record) {
  if (kind_ == Kind::Discard) co_return;
  std::string line = platform::json::write(record);
  line.push_back('\n');
  co_await write_text(std::move(line));
}

platform::Task<void> Transport::write_text(std::string line) {
  if (kind_ == Kind::Discard) co_return;
  if (kind_ == Kind::Console) {
    // Standard output is written directly, one whole line per call.
    write_stdout(shown_record(line));
    co_return;
  }
  co_await write_line(std::move(line));
}

platform::Task<void> Transport::write_streamed(const boost::json::object& record, std::string key,
                                               ValueWriter write_value) {
  if (kind_ == Kind::Discard) co_return;
  // The record's members, then the streamed member last, as if it had been the record's last key.
  Producer produce = [head = open_record(record), key = std::move(key),
                      write_value = std::move(write_value)](const Sink& sink) {
    sink(head);
    std::string name;
    platform::json::write_string(name, key);
    name.push_back(':');
    sink(name);
    platform::json::TextStream w(sink, false);
    write_value(w);
    w.flush();
    sink("}\n");
  };
  if (kind_ == Kind::Console) {
    bool lead = false;
    produce([&lead](std::string_view piece) { write_stdout(shown_json(piece, lead)); });
    if (lead) write_stdout("\xC2");
    co_return;
  }
  co_await write_pieces(std::move(produce));
}

namespace {

constexpr std::size_t kSmallestCut = 64;

// `s` cut to its first `keep` bytes (not splitting a UTF-8 sequence) and the note of what was left out.
std::string cut_string(std::string_view s, std::size_t keep) {
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  std::string out(s.substr(0, keep));
  out += " ... (" + std::to_string(s.size() - keep) + " bytes cut)";
  return out;
}

// A copy of `v` with every string longer than `cap` bytes cut: a long string's bytes past its head are
// never copied.
boost::json::value cut_strings(const boost::json::value& v, std::size_t cap) {
  if (const auto* s = v.if_string()) {
    if (s->size() > cap) return boost::json::value(cut_string(*s, cap));
    return v;
  }
  if (const auto* a = v.if_array()) {
    boost::json::array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(cut_strings(e, cap));
    return out;
  }
  if (const auto* o = v.if_object()) {
    boost::json::object out;
    out.reserve(o->size());
    for (const auto& kv : *o) out.emplace(kv.key(), cut_strings(kv.value(), cap));
    return out;
  }
  return v;
}

// The size of the value's line with its line feed, counted without writing the line.
std::size_t line_size(const boost::json::value& v) {
  std::size_t size = 0;
  platform::json::TextStream count(size, false);
  count.value(v);
  count.flush();
  return size + 1;
}

// The value `write_value` writes, parsed from its pieces as they come: its whole text is never held.
boost::json::value parse_pieces(const Transport::ValueWriter& write_value) {
  boost::json::parse_options opts;
  opts.max_depth = platform::json::kMaxDepth;
  boost::json::stream_parser parser({}, opts);
  boost::system::error_code ec;
  platform::json::TextStream w(
      [&](std::string_view piece) {
        if (!ec) parser.write(piece.data(), piece.size(), ec);
      },
      false);
  write_value(w);
  w.flush();
  if (!ec) parser.finish(ec);
  if (ec) throw platform::Failure("a streamed log value is not JSON: " + ec.message());
  return parser.release();
}

}  // namespace

boost::json::object bound_record(boost::json::object record, std::size_t limit) {
  if (limit == 0) return record;
  const std::size_t whole = line_size(record);
  if (whole <= limit) return record;
  for (std::size_t cap = limit / 2; cap >= kSmallestCut; cap /= 2) {
    boost::json::value cut = cut_strings(record, cap);
    if (line_size(cut) <= limit) return std::move(cut.get_object());
  }
  // Too many members to fit: the standard keys and the bound fields stay, with the message's head.
  boost::json::object kept;
  for (std::string_view key : {"level", "pid", "msg", "hostname", "time", "tag"})
    if (const auto* v = record.if_contains(key)) kept[key] = *v;
  if (auto* msg = kept.if_contains("msg");
      msg != nullptr && msg->is_string() && msg->get_string().size() > kSmallestCut)
    *msg = cut_string(msg->get_string(), kSmallestCut);
  kept["cut"] = "(" + std::to_string(whole - line_size(kept)) + " bytes cut)";
  return kept;
}

Logger::Logger() : Logger("", Level::Fatal, Transport::discard()) {}

Logger::Logger(const std::string& name, Level threshold, std::shared_ptr<Transport> transport) {
  auto state = std::make_shared<State>();
  state->bound["tag"] = name;
  state->threshold = threshold;
  state->transport = std::move(transport);
  state_ = std::move(state);
}

Logger logger(const std::string& name, Level threshold, std::shared_ptr<Transport> transport) {
  return Logger(name, threshold, std::move(transport));
}

Logger Logger::with_record_limit(std::size_t bytes) const {
  auto state = std::make_shared<State>(*state_);
  state->record_limit = bytes;
  Logger copy = *this;
  copy.state_ = std::move(state);
  return copy;
}

bool Logger::enabled(Level level) const {
  return level == Level::Fatal || static_cast<int>(level) >= static_cast<int>(state_->threshold);
}

platform::Task<void> Logger::log_streamed(Level level, std::string msg, std::string key,
                                          Transport::ValueWriter write_value) const {
  if (!enabled(level)) co_return;
  auto state = state_;
  if (state->transport->kind() == Transport::Kind::Discard) co_return;
  boost::json::object record = base_record(*state, level, msg);
  // A bound field of the same name keeps its place and takes the value, as in `log`; a bounded record is
  // built whole to be cut. The value may be megabytes (a tool's output): it is written, parsed, cut and let
  // go on a worker, and only the line is written here.
  if (record.contains(key) || state->record_limit > 0) {
    std::string line = co_await platform::run_blocking([&record, &key, &write_value, &state] {
      record[key] = parse_pieces(write_value);
      std::string text = platform::json::write(bound_record(std::move(record), state->record_limit));
      text.push_back('\n');
      return text;
    });
    co_await state->transport->write_text(std::move(line));
    co_return;
  }
  co_await state->transport->write_streamed(record, std::move(key), std::move(write_value));
}

namespace {

// The process id, asked of the system once per process (again in a forked child) rather than at every
// record: a server logs a line per request.
std::atomic<std::int64_t> cached_pid{0};

std::int64_t process_id() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { cached_pid.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  std::int64_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<std::int64_t>(::getpid());
    cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The host name, read at the process's first record; absent when it cannot be read.
const std::optional<std::string>& host_name() {
  static const std::optional<std::string> name = []() -> std::optional<std::string> {
    try {
      return trelmont::os::gethostname();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }();
  return name;
}

}  // namespace

boost::json::object Logger::base_record(const State& state, Level level, const std::string& msg) {
  boost::json::object record;
  record["level"] = level_name(level);
  record["pid"] = process_id();
  record["msg"] = msg;
  // Without a readable host name the key is left out.
  if (const auto& host = host_name()) record["hostname"] = *host;
  record["time"] = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  // A later key with the same name replaces the value in its first place (Boost.JSON's operator[] does so).
  for (const auto& kv : state.bound) record[kv.key()] = kv.value();
  return record;
}

platform::Task<void> Logger::log(Level level, std::string msg, Fields fields) const {
  if (!enabled(level)) co_return;
  auto state = state_;
  if (state->transport->kind() == Transport::Kind::Discard) co_return;
  std::string line;
  std::optional<boost::json::object> record;
  if (fields.empty()) {
    // A record of the standard keys and the bound ones alone (a server's line per request) is written as
    // text, the bytes the record's JSON form has, without building the record first.
    line = base_line(*state, level, msg);
  } else {
    record = base_record(*state, level, msg);
    for (auto& kv : fields) (*record)[kv.key()] = std::move(kv.value());
    line = platform::json::write(*record);
  }
  // The record is written once; only one beyond the bound is cut and written again.
  if (state->record_limit > 0 && line.size() + 1 > state->record_limit)
    line = platform::json::write(
        bound_record(record ? std::move(*record) : base_record(*state, level, msg), state->record_limit));
  line.push_back('\n');
  co_await state->transport->write_text(std::move(line));
}

std::string Logger::base_line(const State& state, Level level, const std::string& msg) {
  // The standard keys in base_record's order; the bound keys never name one of them (only "tag" is bound).
  std::string line = "{\"level\":";
  platform::json::write_string(line, level_name(level));
  line += ",\"pid\":";
  line += std::to_string(process_id());
  line += ",\"msg\":";
  platform::json::write_string(line, msg);
  if (const auto& host = host_name()) {
    line += ",\"hostname\":";
    platform::json::write_string(line, *host);
  }
  line += ",\"time\":";
  line += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
  for (const auto& kv : state.bound) {
    line += ',';
    platform::json::write_string(line, kv.key());
    line += ':';
    line += platform::json::write(kv.value());
  }
  line += '}';
  return line;
}

platform::Task<void> Logger::debug(std::string msg, Fields fields) const {
  return log(Level::Debug, std::move(msg), std::move(fields));
}
platform::Task<void> Logger::info(std::string msg, Fields fields) const {
  return log(Level::Info, std::move(msg), std::move(fields));
}
platform::Task<void> Logger::info_batched(std::string msg) const {
  if (!enabled(Level::Info)) co_return;
  auto state = state_;
  std::string line;
  if (state->transport->kind() == Transport::Kind::Console) line = base_line(*state, Level::Info, msg);
  // A file record, and one beyond the bound that must be cut, are written as `info` writes them.
  if (line.empty() || (state->record_limit > 0 && line.size() + 1 > state->record_limit)) {
    co_await log(Level::Info, std::move(msg));
    co_return;
  }
  line.push_back('\n');
  console_batch().add(shown_record(line));
}
platform::Task<void> Logger::warn(std::string msg, Fields fields) const {
  return log(Level::Warn, std::move(msg), std::move(fields));
}
platform::Task<void> Logger::error(std::string msg, Fields fields) const {
  return log(Level::Error, std::move(msg), std::move(fields));
}

}  // namespace internal::pino
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
