/*
 * Builds session records from a live binding, a stored snapshot and a replayed journal, then
 * serves one of them over HTTP or gathers many for a listing. Lookups read the snapshot together
 * with a journal probe and hand both to one shared builder, which derives the counts, conversation
 * and lifecycle from a single replay. A journal that does not replay becomes a 500 for a single
 * session, while the gathering loops log it and go on. Nothing is cached between calls; the only
 * shared state is the daemon's binding map.
 */
#include "scrivel/session/record.hpp"

#include <set>

#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/read_model/lifecycle_report.hpp"
#include "scrivel/session/conversation.hpp"
#include "scrivel/session/snapshot.hpp"
#include "scrivel/session/store.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: the daemon, which
// outlives its server, and the request and the writer the server owns while it awaits its handler (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace scrivel {

namespace json = platform::json;

// Parameters are taken by value because the body suspends on the journal read, and callers pass
// temporaries that may be gone by the time it resumes.
platform::Task<json::object> session_record_from_parts(std::string session_id, std::string book_root,
                                                       std::shared_ptr<const ScrivelSessionBinding> binding,
                                                       std::optional<json::value> snapshot,
                                                       std::string source,
                                                       std::optional<JournalProbe> journal) {
  auto safe_id = safe_session_id(session_id);
  auto snapshot_path = session_snapshot_path_by_safe_id(book_root, safe_id);
  auto journal_path = session_journal_path_by_safe_id(book_root, safe_id);
  json::value binding_json = binding ? json::value(binding->to_json()) : json::value(nullptr);
  if (!snapshot)
    snapshot = binding
                   ? session_snapshot(*binding, 0)
                   : json::value(missing_session_snapshot(book_root, safe_id, snapshot_path, "not-loaded"));
  auto records = journal ? co_await read_probed_session_journal(journal_path, *journal)
                         : co_await read_session_journal_path(journal_path);
  // These lists are taken once from one replay and feed both the lifecycle report and the
  // conversation, so the two cannot disagree about what the journal held.
  auto commands = journal_entries(records, "command");
  auto receipts = journal_entries(records, "runtime-receipt");
  auto events = journal_entries(records, "event");
  auto packages = journal_entries(records, "package-result");
  auto book_results = journal_entries(records, "book-result");
  auto sequence = journal_last_sequence(records);

  // Exists only for the title lookup, which gets the snapshot and binding under the same keys the
  // finished record uses.
  json::object parts;
  parts["snapshot"] = *snapshot;  // a copy: the record takes the snapshot itself
  parts["binding"] = binding_json;
  json::object storage;
  storage["session_json"] = snapshot_path;
  storage["journal_jsonl"] = journal_path;
  // A binding wins over whatever the disk says. Without one, only the load status "missing" gives
  // "missing"; a session.json that does not parse has the status "invalid-json" and so still
  // counts as "durable".
  std::string resume = binding                                            ? "live"
                       : string_of(*snapshot, "load_status") == "missing" ? "missing"
                                                                          : "durable";
  auto record = record_head("scrivel-session-record");
  record["source"] = source;
  // The snapshot's own id wins over the requested one, while the safe id and both storage paths
  // follow the argument. The two can differ: a live session asked for as a/b reports a_b here.
  record["session_id"] = scrivel_json_string(*snapshot, "session_id", session_id);
  record["safe_session_id"] = safe_id;
  record["book_root"] = book_root;
  record["model"] = string_of(*snapshot, "model");
  record["live_binding_ready"] = binding != nullptr;
  record["binding"] = binding_json;
  // Empties the local snapshot, so each read of it has to stay above this line.
  record["snapshot"] = std::move(*snapshot);
  record["custom_title"] = session_custom_title(parts, records);
  record["storage"] = std::move(storage);
  record["journal_record_count"] = static_cast<std::int64_t>(records.size());
  record["journal_sequence"] = sequence;
  record["command_log_count"] = journal_record_count(records, "command");
  record["runtime_receipt_log_count"] = journal_record_count(records, "runtime-receipt");
  record["event_log_count"] = journal_record_count(records, "event");
  record["package_result_log_count"] = journal_record_count(records, "package-result");
  record["book_result_log_count"] = journal_record_count(records, "book-result");
  record["resume_state"] = resume;
  // The report is handed the record as filled so far, so the fields above must be set first. It is
  // stored only after the conversation, and neither of the two is in the record it gets.
  auto lifecycle =
      executable_book_lifecycle_report(record, {commands, receipts, events, packages, book_results});
  record["scrivel_conversation"] = session_conversation(record, commands, receipts, events, sequence);
  record["executable_book_lifecycle"] = std::move(lifecycle);
  co_return record;
}

// Tries the live binding first and the disk second. A binding whose root does not match the
// request is not an error; the lookup then goes on to the requested book root.
platform::Task<std::optional<json::object>> scrivel_session_record(Daemon& daemon, std::string session_id,
                                                                   std::string book_root) {
  auto safe_id = safe_session_id(session_id);
  if (auto binding = daemon.scrivel_bindings.find(session_id);
      binding && listing_root_matches(book_root, binding->book_root)) {
    // From here on the binding's root replaces the requested one, so a request naming another book
    // of the suite still reads the store the session is bound to.
    auto root = binding->book_root;
    auto journal_path = session_journal_path_by_safe_id(root, safe_id);
    // The binding already fixes the journal path, so the callback ignores the snapshot. The false
    // selects the active store, not the archived one.
    auto read = co_await read_stored_session(root, safe_id, false,
                                             [journal_path](const json::value&) { return journal_path; });
    co_return co_await session_record_from_parts(session_id, root, binding, std::move(read.snapshot),
                                                 "memory", read.journal);
  }
  if (book_root.empty()) co_return std::nullopt;
  // The journal is the one of the book root the snapshot names.
  auto read = co_await read_stored_session(book_root, safe_id, false, [&](const json::value& snapshot) {
    return session_journal_path_by_safe_id(scrivel_json_string(snapshot, "book_root", book_root), safe_id);
  });
  auto& snapshot = read.snapshot;
  // A directory without session.json counts as no session, but one whose session.json is corrupt
  // goes on and gets a record.
  if (string_of(snapshot, "load_status") == "missing") co_return std::nullopt;
  // Root and binding are taken out of the snapshot before it is moved into the builder. The
  // binding is looked up by the id the snapshot names, so a record read from disk can still turn
  // out live, while the journal path keeps the requested id.
  auto root = scrivel_json_string(snapshot, "book_root", book_root);
  auto binding = daemon.scrivel_bindings.find(scrivel_json_string(snapshot, "session_id", session_id));
  co_return co_await session_record_from_parts(session_id, root, binding, std::move(snapshot), "sidecar",
                                               read.journal);
}

platform::Task<json::array> durable_session_records(std::string book_root) {
  auto names = co_await stored_session_ids(book_root, false);
  // Every snapshot and a probe of the journal of the session each names, in one trip to the worker pool;
  // the journals are then replayed one after another.
  auto reads = co_await read_stored_sessions(
      book_root, names, false, [&](const json::value& snapshot, const std::string& name) {
        // The directory name stands in when the snapshot names no id. Unlike the single lookup,
        // the scan does not follow a book_root named by the snapshot; it stays in the store it was
        // given.
        auto id = scrivel_json_string(snapshot, "session_id", name);
        return session_journal_path_by_safe_id(book_root, safe_session_id(id));
      });
  json::array out;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto& read = reads[i];
    // Must give the same id as the callback above, since the builder works out the journal path
    // from it again and the probe belongs to that path. For a directory "renamed" holding the id
    // p/q, both use the journal of p_q. It is also read before the snapshot is moved away.
    auto session_id = scrivel_json_string(read.snapshot, "session_id", names[i]);
    co_await append_or_pass_over(
        out, session_id,
        session_record_from_parts(session_id, book_root, nullptr, std::move(read.snapshot), "sidecar",
                                  read.journal));
  }
  co_return out;
}

platform::Task<json::array> session_records(Daemon& daemon, std::string book_root) {
  json::array out;
  std::set<std::string, std::less<>> seen;
  if (!book_root.empty()) {
    for (auto& record : co_await durable_session_records(book_root)) {
      // Only sessions that made it into the listing are marked, so one passed over for its journal
      // can still be tried through its live binding below.
      if (auto id = string_of(record, "session_id"); !id.empty()) seen.insert(std::move(id));
      out.push_back(std::move(record));
    }
  }
  // A copy: the map may change while the records are built.
  auto bindings = daemon.scrivel_bindings.all();
  for (const auto& binding : bindings) {
    // An exact string comparison: a binding to the same path with a trailing slash is left out.
    if (!book_root.empty() && binding->book_root != book_root) continue;
    if (seen.contains(binding->session_id)) continue;
    co_await append_or_pass_over(
        out, binding->session_id,
        session_record_from_parts(binding->session_id, binding->book_root, binding, std::nullopt, "memory"));
  }
  co_return out;
}

platform::Task<void> append_or_pass_over(json::array& out, std::string session_id,
                                         platform::Task<json::object> record) {
  // The outcome is carried out of the try block because C++ forbids co_await inside a catch
  // handler, and writing the log line awaits.
  std::optional<json::object> made;
  std::string unreplayable;
  try {
    // Failures inside the builder surface at this await, so it has to stay within the try.
    made = co_await std::move(record);
  } catch (const JournalError& e) {  // only a journal's own failure; any other fails the listing
    unreplayable = e.message();
  }
  if (!made) {
    co_await logger().warn("Session " + session_id + " is passed over in the listing: " + unreplayable);
    co_return;
  }
  out.emplace_back(std::move(*made));
}

// Uses the same error object as the 404 below, with a code of -1 and a message, so a client can
// read both alike.
HttpError journal_http_error(const JournalError& error) {
  json::object detail;
  detail["code"] = -1;
  detail["message"] = error.message();
  json::object body;
  body["error"] = std::move(detail);
  return json_error(500, "Internal Server Error", body);
}

platform::Task<void> scrivel_get_session(Daemon& daemon, internal::httpx::Request& request,
                                         internal::httpx::ResponseWriter& writer, std::string session_id) {
  auto book_root = request_string(request, "book_root", "");
  std::optional<json::object> record;
  try {
    // Only journal failures are translated here; other exceptions leave the handler unchanged.
    record = co_await scrivel_session_record(daemon, session_id, book_root);
  } catch (const JournalError& e) {
    throw journal_http_error(e);
  }
  if (!record) {
    json::object metadata;
    metadata["session_id"] = session_id;
    metadata["book_root"] = book_root;
    metadata["durable_store"] = sessions_root(book_root);
    json::object error;
    error["code"] = -1;
    error["message"] = "Scrivel session not found";
    error["metadata"] = std::move(metadata);
    json::object body;
    body["error"] = std::move(error);
    throw json_error(404, "Not Found", body);
  }
  // The record is complete before the answer is written, so the failures above can still choose
  // their own status.
  co_await write_json_answer(writer, json::write_pretty(*record));
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
