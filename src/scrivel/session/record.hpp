#pragma once
// The full read model of one coding session ("scrivel-session-record"): identity and storage, the live
// binding when the daemon holds one, the stored snapshot, counts over the journal, the resume state, the
// conversation and the executable-book lifecycle report. Built anew for every request from the binding,
// session.json and journal.jsonl; a journal that does not replay fails the build with its error.
//
// Served by GET /v1/code/sessions/<id>; the durable scans gather one record per stored session directory
// for the session listing.

#include <memory>
#include <optional>
#include <string>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/records.hpp"

namespace scrivel {

class Daemon;

// The record from the parts at hand; without a snapshot the binding's (at journal sequence 0) stands in,
// and without either the "not-loaded" placeholder. The journal is the active store's, read as `journal` found
// it when given (a probe made with the snapshot's read), else probed anew.
platform::Task<platform::json::object> session_record_from_parts(
    std::string session_id, std::string book_root, std::shared_ptr<const ScrivelSessionBinding> binding,
    std::optional<platform::json::value> snapshot, std::string source,
    std::optional<JournalProbe> journal = std::nullopt);

// The record of a session id for a requested book root (empty: only live sessions are found); none when the
// session is not there. Archived sessions are never found.
platform::Task<std::optional<platform::json::object>> scrivel_session_record(Daemon& daemon,
                                                                             std::string session_id,
                                                                             std::string book_root);

// One record per directory of the active store of the book root, in directory order ("sidecar", no
// binding); an absent or unreadable store gives none.
platform::Task<platform::json::array> durable_session_records(std::string book_root);
// The durable records of the book root (none for an empty root), then one "memory" record per live binding
// bound to exactly that root (any root when empty) whose session was not found on disk.
platform::Task<platform::json::array> session_records(Daemon& daemon, std::string book_root);

// A session journal that does not replay, answered as a 500 whose message is the journal's error text.
HttpError journal_http_error(const JournalError& error);
// Appends to a listing's `out` the record of the session `session_id` that `record` builds; when its journal
// does not replay, says so in one log line with why (the journal's error text) instead and goes on: one
// session's bytes never deny the listing of every other, and its own GET says why. Any other failure raises.
platform::Task<void> append_or_pass_over(platform::json::array& out, std::string session_id,
                                         platform::Task<platform::json::object> record);

// GET /v1/code/sessions/<id>?book_root=...
platform::Task<void> scrivel_get_session(Daemon& daemon, internal::httpx::Request& request,
                                         internal::httpx::ResponseWriter& writer, std::string session_id);

}  // namespace scrivel
