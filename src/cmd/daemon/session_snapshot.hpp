#pragma once
// session.json: the summary of one coding session beside its journal, rebuilt from the live binding after
// each persisted change. It carries title and model across daemon restarts; commands and events are read
// from the journal only. A snapshot that is missing or unreadable loads as a placeholder document naming
// why ("load_status").

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/daemon/records.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"

namespace cmd::daemon {

// The document for a binding at a journal sequence; its storage paths name the active store.
platform::json::value scrivel_session_snapshot(const ScrivelSessionBinding& binding,
                                               std::int32_t journal_sequence);
// The stand-in for an absent or unreadable snapshot; "journal_jsonl" always names the active store.
platform::json::object scrivel_missing_session_snapshot(std::string_view book_root, std::string_view safe_id,
                                                        std::string_view snapshot_path,
                                                        std::string_view load_status);

// The title a session shows: the string custom_title of parts.snapshot, else of parts.binding (trimmed),
// replaced by the detail of the last "session.renamed" event whose trimmed detail is not empty.
std::string scrivel_session_custom_title(const platform::json::value& parts,
                                         const platform::json::array& journal_records);

// The stored document unchanged (of whatever kind or shape), else the placeholder with "missing" (no book
// root or no file) or "invalid-json" (unreadable, or not JSON). Never raises.
platform::Task<platform::json::value> scrivel_load_session_snapshot_from_store(std::string book_root,
                                                                               std::string safe_id,
                                                                               bool archived = false);
platform::Task<platform::json::value> scrivel_load_session_snapshot(std::string book_root,
                                                                    std::string session_id);
platform::Task<platform::json::value> scrivel_load_session_snapshot_by_safe_id(std::string book_root,
                                                                               std::string safe_id);

}  // namespace cmd::daemon
