#pragma once
// The JSON-lines logger: each record is one compact JSON line, written to standard output (standard error
// while a command prints JSON) or appended to a file. Every front end, server and service makes its own
// logger.

#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"

namespace platform::json {
class TextStream;
}

namespace internal::pino {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal };
std::string_view level_name(Level level);

// Extra fields of one record, in order.
using Fields = boost::json::object;

// Raised by Transport::parse for a text that is neither a console nor a file transport. Its text is the
// qualified case name; `rejected` keeps the refused input and `debug` shows both.
class InvalidTransport : public platform::NamedError {
 public:
  explicit InvalidTransport(std::string rejected)
      : NamedError("internal/pino", "InvalidTransport", "InvalidTransport"), rejected_(std::move(rejected)) {}
  const std::string& rejected() const { return rejected_; }
  std::string debug() const { return "InvalidTransport(" + rejected_ + ")"; }

 private:
  std::string rejected_;
};

// Where a logger's records go. A File transport opens its file on the first record and keeps it open for its
// whole life; loggers that share one transport object share the open file.
class Transport {
 public:
  enum class Kind { Console, File, Discard };

  static std::shared_ptr<Transport> console();
  static std::shared_ptr<Transport> discard();
  static std::shared_ptr<Transport> file(std::string path);
  // "console" / "console:" or "file:" + path; raises InvalidTransport.
  static std::shared_ptr<Transport> parse(std::string_view text);

  explicit Transport(Kind kind, std::string path = {}) : kind_(kind), path_(std::move(path)) {}
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

  // Writes one record as a compact JSON line; raises the operating system's error for file failures. A file
  // line is written whole (short writes are continued) or the call fails; a failed write removes the part of
  // the line it wrote when nothing was appended after it.
  platform::Task<void> write(const boost::json::object& record);

  // Writes `write_value`'s JSON text to a line as the record's last member `key` (not in `record`): the line
  // `write` gives for the record with that member, written in pieces (for a file on the worker threads, so
  // what `write_value` reads must stay unchanged meanwhile). Failures as for `write`.
  using ValueWriter = std::function<void(platform::json::TextStream&)>;
  // Writes a record already in its compact JSON text `line` (ending with its line feed), as `write` does.
  platform::Task<void> write_text(std::string line);
  platform::Task<void> write_streamed(const boost::json::object& record, std::string key,
                                      ValueWriter write_value);

 private:
  using Sink = std::function<void(std::string_view)>;
  using Producer = std::function<void(const Sink&)>;

  platform::Task<void> open_file();

  platform::Task<void> write_line(std::string line);
  // One line from the pieces `produce` hands over, on the worker threads.
  platform::Task<void> write_pieces(Producer produce);

  Kind kind_;
  std::string path_;
  int fd_ = -1;
  // File records go out one at a time: concurrent first records share one open (one descriptor for the
  // transport's life), and each line is written whole before the next one starts.
  platform::Semaphore turn_{1};
  // A failed write left part of a line at the end of the file that could not be cut off again: the next
  // record starts on a fresh line instead of being glued onto it.
  bool torn_ = false;
};

// Writes the console lines that Logger::info_batched left waiting, at once: for a process about to end
// without its static objects' clean-up (a signal raised again, say).
void flush_console();

// Console records go to standard error from now on, for the rest of the process: a command asked for
// machine-readable output keeps standard output for that output alone.
void console_to_standard_error();

// Writes `text` to the descriptor `fd` as the console records are written: straight to it, the interrupted
// writes retried, stopping at the first failure (nothing is raised).
void write_to_descriptor(int fd, std::string_view text);

// Creates `dir` and its missing ancestors (0755), ignoring EEXIST.
platform::Task<void> mkdir(std::string dir);

// `record` cut to fit a line of at most `limit` bytes with its line feed: the longest strings keep their head
// and end in " ... (N bytes cut)" (N counts the UTF-8 bytes left out); a record that cannot fit even so keeps
// its standard keys and bound fields and says in "cut" how many bytes it left out. 0 means no limit.
boost::json::object bound_record(boost::json::object record, std::size_t limit);

// A named logger: bound fields {"tag": name}, a threshold and one transport. Copies share the same record.
// A default-constructed logger discards everything.
class Logger {
 public:
  Logger();
  Logger(const std::string& name, Level threshold, std::shared_ptr<Transport> transport);

  platform::Task<void> log(Level level, std::string msg, Fields fields = {}) const;
  platform::Task<void> debug(std::string msg, Fields fields = {}) const;
  platform::Task<void> info(std::string msg, Fields fields = {}) const;
  platform::Task<void> warn(std::string msg, Fields fields = {}) const;
  platform::Task<void> error(std::string msg, Fields fields = {}) const;
  // `info` for a server's line per request: on the console, written on the loop, the line may wait until
  // the loop has run the handlers already queued, and go out in one write with the other lines of that
  // turn. Any other console record or write_to_descriptor writes what waits first, so the order of the
  // lines is kept; what waits is written at exit too.
  platform::Task<void> info_batched(std::string msg) const;
  // `log` with one field whose value `write_value` writes in pieces (see Transport::write_streamed): for a
  // value too large to copy into a record, such as an event carrying a tool's output.
  platform::Task<void> log_streamed(Level level, std::string msg, std::string key,
                                    Transport::ValueWriter write_value) const;

  // A copy whose records are cut to at most `bytes` per line (see bound_record); 0 leaves them whole.
  Logger with_record_limit(std::size_t bytes) const;
  std::size_t record_limit() const { return state_->record_limit; }

  bool enabled(Level level) const;
  const boost::json::object& bound() const { return state_->bound; }
  Level threshold() const { return state_->threshold; }
  const std::shared_ptr<Transport>& transport() const { return state_->transport; }

 private:
  struct State {
    boost::json::object bound;
    Level threshold;
    std::shared_ptr<Transport> transport;
    std::size_t record_limit = 0;
  };
  static boost::json::object base_record(const State& state, Level level, const std::string& msg);
  // base_record's JSON text, written without building the record.
  static std::string base_line(const State& state, Level level, const std::string& msg);

  std::shared_ptr<const State> state_;
};

Logger logger(const std::string& name, Level threshold, std::shared_ptr<Transport> transport);
inline Logger logger(const std::string& name, std::shared_ptr<Transport> transport) {
  return logger(name, Level::Info, std::move(transport));
}

}  // namespace internal::pino
