#include "scrivel/journal/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/json/stream.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/journal/book_folder.hpp"
#include "scrivel/journal/entries.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"
#include "scrivel/session/store.hpp"
#include "trelmont/conversation/journal.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace json = platform::json;
using internal::jsonx::lenient_field;
using internal::jsonx::lenient_view;
using journal_forms::JournalLine;

namespace {

constexpr auto kReplayLimit = static_cast<std::int64_t>(trelmont::fsx::bounds::kSessionJournalBytes);

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = "\t\n\r ";
  auto begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// A path member read level by level: objects all the way, a string at the end, "" otherwise.
// Walked where the members stand: a payload holding a prompt of megabytes is not copied to read an id.
std::string path_string(const json::value& value, std::initializer_list<std::string_view> path) {
  static const json::value none;
  const json::value* current = &value;
  auto it = path.begin();
  for (; std::next(it) != path.end(); ++it) {
    const auto* object = current->if_object();
    const auto* member = object ? object->if_contains(*it) : nullptr;
    current = member && member->is_object() ? member : &none;
  }
  return scrivel_json_string(*current, *it, "");
}

std::string identity_key(std::string_view kind, std::string_view id) {
  std::string key(kind);
  key += '\n';
  key += id;
  return key;
}

// What a replay found, and the state of the file it was made from.
struct Replay {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  // Shared with readers, who keep what they were given: an append to records a reader still holds
  // extends a copy (see `writable_records`).
  std::shared_ptr<json::array> records = std::make_shared<json::array>();
  std::unordered_set<std::string> identities;

  json::array& writable_records() {
    if (records.use_count() > 1) records = std::make_shared<json::array>(*records);
    return *records;
  }

  bool matches(const struct stat& st) const {
    return st.st_dev == device && st.st_ino == inode && st.st_size == size &&
           st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec &&
           st.st_ctim.tv_sec == ctime.tv_sec && st.st_ctim.tv_nsec == ctime.tv_nsec;
  }
  void stamp(const struct stat& st) {
    device = st.st_dev;
    inode = st.st_ino;
    size = st.st_size;
    mtime = st.st_mtim;
    ctime = st.st_ctim;
  }
};

// Replays by journal path, touched only on the event loop. Entries are made and dropped only while the
// journal's lock is held; a read may take one without the lock when a stat of the file matches it.
std::unordered_map<std::string, std::shared_ptr<Replay>>& replays() {
  static std::unordered_map<std::string, std::shared_ptr<Replay>> cache;
  return cache;
}
// At most this many replays, and of journals of at most this many bytes together, are remembered: enough
// for a listing of a store of a few thousand sessions to find every journal as it left it on the next pass.
// A replay that would go over either bound forgets all the others first.
constexpr std::size_t kRememberedReplays = 4096;
constexpr std::int64_t kRememberedJournalBytes = 32LL << 20;

// The journals whose replays stay remembered past the bounds (JournalReplayPin), with their pins' count.
std::unordered_map<std::string, std::size_t>& pinned_replays() {
  static std::unordered_map<std::string, std::size_t> pins;
  return pins;
}

void remember(const std::string& path, std::shared_ptr<Replay> replay) {
  auto& cache = replays();
  const auto& pins = pinned_replays();
  std::int64_t bytes = pins.contains(path) ? 0 : replay->size;
  std::size_t count = 0;
  for (const auto& [kept_path, kept] : cache) {
    if (pins.contains(kept_path)) continue;
    bytes += kept->size;
    ++count;
  }
  if (count >= kRememberedReplays || bytes > kRememberedJournalBytes)
    std::erase_if(cache, [&pins](const auto& entry) { return !pins.contains(entry.first); });
  cache[path] = std::move(replay);
}

struct stat file_status(const trelmont::fsx::LockedFile& lock) {
  struct stat st{};
  if (::fstat(lock.file().fd(), &st) != 0) throw platform::OsError(errno, "fstat", lock.path());
  return st;
}

// Replays journal lines one at a time, counting every piece between line feeds.
class JournalLines {
 public:
  explicit JournalLines(std::string_view path) : path_(path) {}

  void line(std::string_view text) {
    ++line_number_;
    auto line = trim(text);
    if (line.empty()) return;
    json::value record;
    try {
      record = json::parse(line);
    } catch (const std::exception&) {
      throw JournalError("Scrivel journal contains invalid JSON at line " + std::to_string(line_number_) +
                         ": " + std::string(path_));
    }
    auto issues = trelmont::conversation::journal_record_issues(record);
    if (!issues.empty())
      throw JournalError("Scrivel journal record at line " + std::to_string(line_number_) +
                         " is invalid: " + joined(issues, "; "));
    auto sequence = lenient_field<&JournalLine::sequence>(record).value_or(0);
    if (sequence != expected_)
      throw JournalError("Scrivel journal sequence gap at line " + std::to_string(line_number_) +
                         ": expected " + std::to_string(expected_) + ", found " + std::to_string(sequence));
    records_.push_back(std::move(record));
    ++expected_;
  }
  // Each line of `text`, which ends with a line feed (or is empty).
  void whole_lines(std::string_view text) {
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
      line(text.substr(0, end));
      text.remove_prefix(end + 1);
    }
  }
  json::array take() { return std::move(records_); }

 private:
  std::string_view path_;
  json::array records_;
  std::int32_t expected_ = 1;
  std::size_t line_number_ = 0;
};

// The journal is read in pieces of whole lines, about this long (a longer line makes a longer piece): the
// replay holds its records and one piece, never the whole file's bytes beside them.
constexpr std::size_t kReplayPiece = 1U << 20;

// Hands `visit(piece, offset)` the file's bytes in pieces of whole lines, each ending with a line feed, and
// returns the journal's intact length (up to and with its last line feed): the bytes after it, a torn last
// line, are never handed over.
template <class Visit>
std::size_t for_each_line_piece(int fd, Visit&& visit) {
  std::string buffer;
  std::size_t offset = 0;  // of buffer's first byte
  for (;;) {
    const auto held = buffer.size();
    buffer.resize(held + kReplayPiece);
    ssize_t n = 0;
    do {
      n = ::pread(fd, buffer.data() + held, kReplayPiece, static_cast<off_t>(offset + held));
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw platform::OsError(errno, "read");
    buffer.resize(held + static_cast<std::size_t>(n));
    if (n == 0) return offset;
    // Only the bytes just read can hold a line feed (what was kept of the buffer ends after its last one), so
    // a line of many pieces is searched once in all, not once for each piece read.
    const void* feed = ::memrchr(buffer.data() + held, '\n', static_cast<std::size_t>(n));
    if (feed == nullptr) continue;
    const auto last = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer.data());
    visit(std::string_view(buffer).substr(0, last + 1), offset);
    buffer.erase(0, last + 1);
    offset += last + 1;
  }
}

// What one replay of a locked journal did: its replay, or the refusal of a line that is no journal record;
// and how many bytes of a torn tail it cut first, which happens whether the rest replays or not.
struct ReplayRead {
  std::shared_ptr<Replay> replay;
  std::optional<JournalError> refused;
  std::int64_t cut = 0;
};

// Reads, repairs and parses a locked journal found as `st` in one call on the worker pool: a torn tail is cut
// and the cut made durable before the rest is replayed, and the replay is stamped with the file's state
// before the read, or after the cut. The kept bytes are read as text allows (trelmont::fsx::as_text: a byte
// that is not UTF-8, a Latin-1 letter in a command's text, stands as U+FFFD; a line feed never stands inside
// a sequence, so each piece is decoded on its own): what a session holds never stops its replay, only a
// line that is no journal record does.
ReplayRead replay_blocking(const trelmont::fsx::File& file, const std::string& path, struct stat st) {
  ReplayRead read;
  auto replay = std::make_shared<Replay>();
  const auto keep = for_each_line_piece(file.fd(), [](std::string_view, std::size_t) {});
  if (std::cmp_less(keep, st.st_size)) {
    trelmont::fsx::truncate(file, static_cast<std::int64_t>(keep));
    if (::fsync(file.fd()) != 0) throw platform::OsError(errno, "fsync");
    read.cut = st.st_size - static_cast<std::int64_t>(keep);
    if (::fstat(file.fd(), &st) != 0) throw platform::OsError(errno, "fstat", path);
  }
  JournalLines lines(path);
  try {
    for_each_line_piece(file.fd(), [&lines](std::string_view piece, std::size_t) {
      if (platform::utf::is_valid(piece))
        lines.whole_lines(piece);
      else
        lines.whole_lines(trelmont::fsx::as_text(std::string(piece)));
    });
  } catch (const JournalError& e) {
    read.refused = e;
    return read;
  }
  *replay->records = lines.take();
  for (const auto& record : *replay->records)
    replay->identities.insert(identity_key(lenient_view<&JournalLine::record_kind>(record).value_or(""),
                                           lenient_view<&JournalLine::record_id>(record).value_or("")));
  replay->stamp(st);
  read.replay = std::move(replay);
  return read;
}

// The lock is the caller's, held until this ends (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Cuts a torn tail and replays the locked journal, or takes the remembered replay of the file as it is.
platform::Task<std::shared_ptr<Replay>> replay_locked(trelmont::fsx::LockedFile& lock, std::string path) {
  auto st = file_status(lock);
  auto& cache = replays();
  if (auto it = cache.find(path); it != cache.end()) {
    if (it->second->matches(st)) co_return it->second;
    cache.erase(it);
  }
  if (st.st_size >= kReplayLimit) throw JournalError("Scrivel journal is too large to replay: " + path);
  std::shared_ptr<Replay> replay;
  if (st.st_size > 0) {
    const auto& file = lock.file();
    auto read = co_await platform::run_blocking([&] { return replay_blocking(file, path, st); });
    // The cut changed the user's file: said in one line, also when the rest then does not replay.
    if (read.cut > 0)
      co_await logger().warn("Scrivel journal " + path + " ended in a torn line (" +
                             std::to_string(read.cut) + " bytes after its last line feed): the line was cut");
    if (read.refused) throw *read.refused;
    replay = std::move(read.replay);
  } else {
    replay = std::make_shared<Replay>();
    replay->stamp(st);
  }
  remember(path, replay);
  co_return replay;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

// Locks the journal at `path` beneath its session folder, opened as a book folder (book_folder.hpp): made
// with its folders when `create` says so. A refused folder or file raises BookFolderRefused.
platform::Task<trelmont::fsx::LockedFile> lock_journal(std::string path, bool create) {
  auto folder = co_await book_folder(trelmont::pathx::dirname(path), create);
  co_return co_await lock_in_book_folder(std::move(folder), std::string(trelmont::pathx::basename(path)),
                                         {.wait_ms = -1, .mode = 0644});
}

// Writes `record` as one compact JSON line at `offset` (the journal's end) and waits for it to reach the
// device: written in pieces as it is made, so a record holding a prompt of megabytes is never also held
// whole as text. The record is this append's own and untouched while the worker writes it. The caller
// awaits the call in its statement, keeping the lock and the record (docs/conventions.md).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<void> append_line_streamed(trelmont::fsx::LockedFile& lock, const json::value& record,
                                          off_t offset) {
  const int fd = lock.file().fd();
  const std::string& shown = lock.path();
  co_await platform::run_blocking([fd, &record, &shown, offset] {
    auto at = offset;
    auto put = [&](std::string_view piece) {
      trelmont::fsx::sys::naming(shown, [&] { trelmont::fsx::sys::pwrite_fully(fd, piece, at); });
      at += static_cast<off_t>(piece.size());
    };
    platform::json::TextStream line(put, false);
    line.value(record);
    line.flush();
    put("\n");
    if (::fdatasync(fd) != 0) throw platform::OsError(errno, "fdatasync", shown);
  });
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace

JournalReplayPin::JournalReplayPin(std::string path) : path_(std::move(path)) { ++pinned_replays()[path_]; }

JournalReplayPin::~JournalReplayPin() {
  // A frame destroyed while the loop is torn down at exit leaves the static map alone.
  if (platform::loop_closing()) return;
  auto& pins = pinned_replays();
  if (auto it = pins.find(path_); it != pins.end() && --it->second == 0) pins.erase(it);
}

std::string safe_session_id(std::string_view session_id) {
  std::string id(session_id);
  id = replace_all(std::move(id), "/", "_");
  id = replace_all(std::move(id), "\\", "_");
  id = replace_all(std::move(id), ":", "_");
  id = replace_all(std::move(id), "..", "_");
  auto trimmed = trim(id);
  if (trimmed.empty()) return "session";
  // A lone "." would name the store root itself, beside every other session's directory.
  if (trimmed == ".") return "_";
  return std::string(trimmed);
}

std::string session_dir(std::string_view book_root, std::string_view session_id) {
  return session_dir_by_safe_id(book_root, safe_session_id(session_id));
}

std::string session_journal_path(std::string_view book_root, std::string_view session_id) {
  return trelmont::pathx::join(session_dir(book_root, session_id), "journal.jsonl");
}

std::string session_snapshot_path(std::string_view book_root, std::string_view session_id) {
  return trelmont::pathx::join(session_dir(book_root, session_id), "session.json");
}

std::size_t journal_intact_length(std::string_view bytes) {
  if (bytes.empty() || bytes.back() == '\n') return bytes.size();
  auto last = bytes.rfind('\n');
  return last == std::string_view::npos ? 0 : last + 1;
}

json::array parse_journal_text(std::string_view text, std::string_view path) {
  JournalLines lines(path);
  std::size_t from = 0;
  while (from <= text.size()) {
    auto end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    lines.line(text.substr(from, end - from));
    from = end + 1;
  }
  return lines.take();
}

std::string runtime_command_entry_id(const json::value& entry) {
  std::string id(lenient_view<&journal_forms::CommandRecord::command_id>(entry).value_or(""));
  if (!id.empty()) return id;
  return path_string(entry, {"command", "packet", "command_id"});
}

std::string journal_command_id(const json::value& payload) {
  auto id = scrivel_json_string(payload, "command_id", "");
  if (id.empty()) id = path_string(payload, {"command", "packet", "command_id"});
  if (id.empty()) {
    static const json::value none;
    const auto* object = payload.if_object();
    const auto* entry = object ? object->if_contains("command_entry") : nullptr;
    id = runtime_command_entry_id(entry && entry->is_object() ? *entry : none);
  }
  return id;
}

std::string journal_payload_client_turn_id(const json::value& payload) {
  auto id = scrivel_json_string(payload, "client_turn_id", "");
  if (id.empty()) id = path_string(payload, {"command", "packet", "client_turn_id"});
  if (id.empty()) id = path_string(payload, {"command_entry", "command", "packet", "client_turn_id"});
  return id;
}

std::string journal_client_turn_id(const json::value& payload, const json::array& records,
                                   std::string_view command_id) {
  auto own = journal_payload_client_turn_id(payload);
  if (!own.empty() || command_id.empty()) return own;
  // Every append asks this of the whole journal: the records are compared where they stand.
  for (const auto& record : records) {
    if (lenient_view<&JournalLine::command_id>(record).value_or("") != command_id) continue;
    auto inherited = lenient_view<&JournalLine::client_turn_id>(record).value_or("");
    if (!inherited.empty()) return std::string(inherited);
  }
  return {};
}

json::value journal_recorded_at(const json::value& payload) {
  const auto* object = payload.if_object();
  if (!object) return nullptr;
  for (std::string_view key : {"created_at", "completed_at", "claimed_at", "recorded_at"})
    if (const auto* m = object->if_contains(key); m && !m->is_null()) return *m;
  return nullptr;
}

std::string journal_record_id(std::string_view record_kind, const json::value& payload) {
  std::string kind(record_kind);
  auto own = scrivel_json_string(payload, "id", "");
  if (!own.empty()) return kind + ":" + own;
  auto command_id = journal_command_id(payload);
  if (kind == "command") return "command:" + command_id;
  if (kind == "runtime-receipt")
    return "runtime-receipt:" + command_id + ":" + scrivel_json_string(payload, "status", "unknown") + ":" +
           scrivel_json_string(payload, "claim_id", "unclaimed");
  auto result_id = scrivel_json_string(payload, "result_id", "");
  if (!result_id.empty()) return kind + ":" + result_id;
  return kind + ":" + command_id + ":" + scrivel_json_string(payload, "kind", "record") + ":" +
         json::write(journal_recorded_at(payload));
}

platform::Task<AppendOutcome> append_session_journal_outcome(std::string book_root, std::string session_id,
                                                             std::string record_kind, json::object payload,
                                                             JournalPredicate predicate) {
  auto path = session_journal_path(book_root, session_id);
  auto lock = co_await lock_journal(path, true);
  auto replay = co_await replay_locked(lock, path);
  if (predicate && !predicate(*replay->records)) co_return AppendOutcome::Refused;
  json::value payload_value(std::move(payload));
  auto record_id = journal_record_id(record_kind, payload_value);
  auto identity = identity_key(record_kind, record_id);
  if (replay->identities.contains(identity)) co_return AppendOutcome::Duplicate;
  auto sequence = journal_last_sequence(*replay->records) + 1;
  auto command_id = journal_command_id(payload_value);
  auto client_turn_id = journal_client_turn_id(payload_value, *replay->records, command_id);
  auto recorded_at = journal_recorded_at(payload_value);
  if (recorded_at.is_null())
    throw JournalError("Scrivel journal record `" + record_id + "` has no durable timestamp");
  auto record = trelmont::conversation::journal_record(session_id, sequence, record_id, record_kind,
                                                       command_id, client_turn_id, std::move(recorded_at),
                                                       std::move(payload_value));
  auto issues = trelmont::conversation::journal_record_issues(record);
  if (!issues.empty())
    throw JournalError("Scrivel journal rejected `" + record_id + "`: " + joined(issues, "; "));
  // The remembered replay stays valid only if the line is known to be whole on disk.
  replays().erase(path);
  // A failed append (a full disk) is cut back to where it started: no partial record stays at the end.
  const auto start = file_status(lock).st_size;
  // Caught by hand: the cut back runs on a cancel too.
  std::exception_ptr failed;
  try {
    co_await append_line_streamed(lock, record, start);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run to its end by the shield
    auto cut = [&lock, start]() -> platform::Task<void> {
      try {
        co_await lock.truncate(start);
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the next replay cuts the torn tail
      }
    };
    PLATFORM_SHIELDED(cut);
    std::rethrow_exception(failed);
  }
  replay->writable_records().push_back(std::move(record));
  replay->identities.insert(std::move(identity));
  replay->stamp(file_status(lock));
  replays()[path] = replay;
  journal_appended().notify_all();
  co_return AppendOutcome::Written;
}

platform::Event& journal_appended() {
  static platform::Event appended;
  return appended;
}

platform::Task<bool> append_session_journal_if(std::string book_root, std::string session_id,
                                               std::string record_kind, json::object payload,
                                               JournalPredicate predicate) {
  co_return co_await append_session_journal_outcome(std::move(book_root), std::move(session_id),
                                                    std::move(record_kind), std::move(payload),
                                                    std::move(predicate)) != AppendOutcome::Refused;
}

platform::Task<void> append_session_journal(std::string book_root, std::string session_id,
                                            std::string record_kind, json::object payload) {
  co_await append_session_journal_if(std::move(book_root), std::move(session_id), std::move(record_kind),
                                     std::move(payload), nullptr);
}

JournalProbe probe_session_journal(const std::string& path) {
  JournalProbe probe;
  if (path.empty() || path.find('\0') != std::string::npos) return probe;
  probe.present = ::stat(path.c_str(), &probe.status) == 0;
  return probe;
}

namespace {

// The replay of the journal the probe found, none when it found nothing.
platform::Task<std::shared_ptr<Replay>> probed_replay(std::string path, JournalProbe probe) {
  if (path.empty() || !probe.present) co_return nullptr;
  if (auto it = replays().find(path); it != replays().end() && it->second->matches(probe.status))
    co_return it->second;
  auto lock = co_await lock_journal(path, false);
  co_return co_await replay_locked(lock, path);
}

}  // namespace

platform::Task<json::array> read_probed_session_journal(std::string path, JournalProbe probe) {
  auto replay = co_await probed_replay(std::move(path), probe);
  co_return replay ? *replay->records : json::array{};
}

platform::Task<json::array> read_session_journal_path(std::string path) {
  co_return *co_await read_session_journal_records(std::move(path));
}

platform::Task<JournalRecords> read_session_journal_records(std::string path) {
  static const auto none = std::make_shared<const json::array>();
  auto probe = co_await platform::run_blocking([&] { return probe_session_journal(path); });
  auto replay = co_await probed_replay(std::move(path), probe);
  co_return replay ? JournalRecords(replay->records) : none;
}

platform::Task<std::int32_t> read_session_journal_last_sequence(std::string path) {
  auto probe = co_await platform::run_blocking([&] { return probe_session_journal(path); });
  auto replay = co_await probed_replay(std::move(path), probe);
  co_return replay ? journal_last_sequence(*replay->records) : 0;
}

platform::Task<json::array> read_session_journal(std::string book_root, std::string session_id) {
  co_return co_await read_session_journal_path(session_journal_path(book_root, session_id));
}

json::array journal_entries(const json::array& records, std::string_view record_kind) {
  static const json::object no_payload;
  json::array out;
  for (const auto& record : records) {
    if (lenient_view<&JournalLine::record_kind>(record).value_or("") != record_kind) continue;
    // The payload with its record's sequence set (in place when it has one, else last), copied once.
    JournalEntryView entry{lenient_view<&JournalLine::payload>(record).value_or(&no_payload),
                           lenient_field<&JournalLine::sequence>(record).value_or(0)};
    out.emplace_back(entry.materialize());
  }
  return out;
}

json::array journal_daemon_events(const json::array& records) {
  json::array out;
  for (auto& event : journal_entries(records, "event"))
    if (scrivel_json_string(event, "source", "") != kScrivelClientEventSource)
      out.push_back(std::move(event));
  return out;
}

std::int32_t journal_record_count(const json::array& records, std::string_view record_kind) {
  std::int32_t count = 0;
  for (const auto& record : records)
    if (lenient_view<&JournalLine::record_kind>(record).value_or("") == record_kind) ++count;
  return count;
}

std::int32_t journal_last_sequence(const json::array& records) {
  return records.empty() ? 0 : lenient_field<&JournalLine::sequence>(records.back()).value_or(0);
}

std::optional<json::value> journal_json_field(const json::value& value, std::string_view key) {
  return trelmont::conversation::journal_object_field(value, key);
}

}  // namespace scrivel
