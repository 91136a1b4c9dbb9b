#pragma once
// session.json: the summary of one coding session beside its journal, rebuilt from the live binding after
// each persisted change. It carries title and model across daemon restarts; commands and events are read
// from the journal only. A snapshot that is missing or unreadable loads as a placeholder document naming
// why ("load_status").

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/records.hpp"

namespace scrivel {

// The document for a binding at a journal sequence; its storage paths name the active store.
platform::json::value session_snapshot(const ScrivelSessionBinding& binding, std::int32_t journal_sequence);
// The stand-in for an absent or unreadable snapshot; "journal_jsonl" always names the active store.
platform::json::object missing_session_snapshot(std::string_view book_root, std::string_view safe_id,
                                                std::string_view snapshot_path, std::string_view load_status);

// The title a session shows: the string custom_title of parts.snapshot, else of parts.binding (trimmed),
// replaced by the detail of the last "session.renamed" event whose trimmed detail is not empty.
std::string session_custom_title(const platform::json::value& parts,
                                 const platform::json::array& journal_records);

// The stored document unchanged (of whatever kind or shape), else the placeholder with "missing" (no book
// root or no file) or "invalid-json" (unreadable, or not JSON). Never raises.
platform::Task<platform::json::value> load_session_snapshot_from_store(std::string book_root,
                                                                       std::string safe_id,
                                                                       bool archived = false);
// The same, blocking (for code already on the worker pool).
platform::json::value load_session_snapshot_from_store_blocking(const std::string& book_root,
                                                                const std::string& safe_id,
                                                                bool archived = false);

// A stored session as one trip to the worker pool reads it: the snapshot (as
// load_session_snapshot_from_store gives it), the journal path `journal_path_of` names for that
// snapshot (called on the worker, so it must only compute) and a probe of that journal ("" probes nothing).
struct StoredSessionRead {
  platform::json::value snapshot;
  std::string journal_path;
  JournalProbe journal;
};
using JournalPathOf = std::function<std::string(const platform::json::value& snapshot)>;
platform::Task<StoredSessionRead> read_stored_session(std::string book_root, std::string safe_id,
                                                      bool archived, JournalPathOf journal_path_of);
// The same for each of `safe_ids` in turn, all in one trip: `journal_path_of` gets the snapshot and its safe
// id.
using ScanJournalPathOf =
    std::function<std::string(const platform::json::value& snapshot, const std::string& safe_id)>;
platform::Task<std::vector<StoredSessionRead>> read_stored_sessions(std::string book_root,
                                                                    std::vector<std::string> safe_ids,
                                                                    bool archived,
                                                                    ScanJournalPathOf journal_path_of);

// The safe ids of the stored sessions: the names of the directories in the active or archived store root, in
// the order the listing gives them; none when the root is missing or cannot be listed.
platform::Task<std::vector<std::string>> stored_session_ids(std::string book_root, bool archived);

platform::Task<platform::json::value> load_session_snapshot(std::string book_root, std::string session_id);
platform::Task<platform::json::value> load_session_snapshot_by_safe_id(std::string book_root,
                                                                       std::string safe_id);

}  // namespace scrivel
