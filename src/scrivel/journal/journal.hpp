#pragma once
// The durable journal of a coding session, journal.jsonl in the session's directory: one compact record per
// line (trelmont::conversation's record contract), sequences 1, 2, 3, ... in file order. Every append and
// every read of the file's bytes holds the journal's own lock (trelmont::fsx::LockedFile on journal.jsonl,
// awaited without limit) for its whole duration, so other processes and other tasks of this process are
// excluded alike. A torn last line (no final line feed) is cut before the journal is replayed.
//
// Replays are remembered per journal by the file's identity, size and times: an append or read that finds
// the file as it was left needs no new parse. A read first looks at the file with one stat (made on the
// worker pool together with the session's other reads where it can); a remembered replay that matches it is
// the answer, with no lock and no further trip to the worker pool. The file only grows by whole lines under
// the lock or is cut back to its last whole line, so a file whose identity, size and times are those of a
// replay holds exactly the replayed records.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// A refused replay or append; its text is the message (which begins "Scrivel journal" or "Scrivel durable
// file").
class JournalError : public platform::Error {
 public:
  explicit JournalError(std::string message) : message_(std::move(message)) {}
  std::string text() const override { return message_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Session directory names: "/", "\", ":" and ".." become "_", surrounding white space is trimmed, and an
// empty result is "session", and a lone "." is "_".
std::string safe_session_id(std::string_view session_id);
// <suite of book_root>/.ostrane/products/tarnwick/scrivel/sessions/<safe id>
std::string session_dir(std::string_view book_root, std::string_view session_id);
std::string session_journal_path(std::string_view book_root, std::string_view session_id);
std::string session_snapshot_path(std::string_view book_root, std::string_view session_id);

// Decides, on the replayed records and under the journal's lock, whether an append goes ahead.
using JournalPredicate = std::function<bool(const platform::json::array& records)>;

// Appends `payload` as a record of `record_kind` (repairing a torn tail first). A payload whose identity
// (record kind and record id) is already there is dropped without an error. Raises JournalError for a
// journal that does not replay, a payload without a time, or a record the contract refuses.
platform::Task<void> append_session_journal(std::string book_root, std::string session_id,
                                            std::string record_kind, platform::json::object payload);
// The same, written only when `predicate` accepts the replayed records; returns whether the record is in the
// journal now (false: the predicate refused; a duplicate counts as written).
platform::Task<bool> append_session_journal_if(std::string book_root, std::string session_id,
                                               std::string record_kind, platform::json::object payload,
                                               JournalPredicate predicate);

// What an append did: the predicate refused it, the journal already held its identity, or it was written.
enum class AppendOutcome : std::uint8_t { Refused, Duplicate, Written };
platform::Task<AppendOutcome> append_session_journal_outcome(std::string book_root, std::string session_id,
                                                             std::string record_kind,
                                                             platform::json::object payload,
                                                             JournalPredicate predicate);

// Notified after every record this process appends to any journal, so waiting readers need not poll for
// this process's own appends.
platform::Event& journal_appended();

// The replayed records; a missing journal or an empty path gives an empty array and creates nothing.
platform::Task<platform::json::array> read_session_journal_path(std::string path);
// The same records without a copy: the remembered replay itself, which the holder keeps as it was read
// (a later append extends a copy while it is held). For views computed over the whole journal.
using JournalRecords = std::shared_ptr<const platform::json::array>;

// While it lives, the replay of the journal at `path` is remembered outside the bound on remembered
// replays: a runtime turn reads its journal again at each step, and with more sessions at work than the
// bound holds, each read would parse the whole journal again (its work growing with every other session's
// bytes). What a pinned replay holds is the session's own conversation, which its turn holds anyway.
// Made and ended on the event loop.
class JournalReplayPin {
 public:
  explicit JournalReplayPin(std::string path);
  JournalReplayPin(const JournalReplayPin&) = delete;
  JournalReplayPin& operator=(const JournalReplayPin&) = delete;
  ~JournalReplayPin();

 private:
  std::string path_;
};
platform::Task<JournalRecords> read_session_journal_records(std::string path);
platform::Task<platform::json::array> read_session_journal(std::string book_root, std::string session_id);
// What one stat found at a journal's path: nothing (also for a path that cannot be looked at, as a read
// takes it), or the file's identity, size and times.
struct JournalProbe {
  bool present = false;
  struct stat status{};
};
// Blocking, for code already on the worker pool; never raises. An empty path is absent.
JournalProbe probe_session_journal(const std::string& path);
// The replayed records of the journal at `path` as `probe` found it: empty when absent, the remembered
// replay when it matches, else a locked replay like read_session_journal_path.
platform::Task<platform::json::array> read_probed_session_journal(std::string path, JournalProbe probe);
// The sequence of the journal's last record (0 for a missing or empty journal), read like the records but
// without copying them: the snapshot rewrite after every change needs only this.
platform::Task<std::int32_t> read_session_journal_last_sequence(std::string path);

// Replays journal text: raises JournalError with the line number (every piece between line feeds
// counts) for invalid JSON, a record the contract refuses and a sequence out of order.
platform::json::array parse_journal_text(std::string_view text, std::string_view path);
// The length the journal keeps once a torn last line is cut: up to and with its last line feed.
std::size_t journal_intact_length(std::string_view bytes);

// Payloads of one record kind in file order, each with `journal_sequence` set to its record's sequence.
platform::json::array journal_entries(const platform::json::array& records, std::string_view record_kind);
// The source of events a client reports about its own runtime: they stay in the journal but never count as
// the daemon's evidence of a decision, a checkpoint, steering or a finished turn.
inline constexpr std::string_view kScrivelClientEventSource = "tarnwick-native-runtime-events";
// The journal's events without those a client reported, in file order, each with its `journal_sequence`.
platform::json::array journal_daemon_events(const platform::json::array& records);
std::int32_t journal_record_count(const platform::json::array& records, std::string_view record_kind);
std::int32_t journal_last_sequence(const platform::json::array& records);
std::optional<platform::json::value> journal_json_field(const platform::json::value& value,
                                                        std::string_view key);

// Identity and ids taken from a payload.
std::string journal_record_id(std::string_view record_kind, const platform::json::value& payload);
std::string journal_command_id(const platform::json::value& payload);
std::string journal_payload_client_turn_id(const platform::json::value& payload);
std::string journal_client_turn_id(const platform::json::value& payload, const platform::json::array& records,
                                   std::string_view command_id);
// The first of created_at, completed_at, claimed_at, recorded_at that is present and not null; else null.
platform::json::value journal_recorded_at(const platform::json::value& payload);
// A runtime projection's command entry: its command_id, else command.packet.command_id, else "".
std::string runtime_command_entry_id(const platform::json::value& entry);

}  // namespace scrivel
