#pragma once
// The durable event stream, GET /v1/code/sessions/<id>/stream: the events of the session's journal newer
// than `since`, as JSON lines or server-sent events, framed by a meta record and a done record that carry
// the sequence to resume from. With `wait_ms` the request waits (long poll) until an event newer than
// `since` is there or the budget is spent, probing the journal's byte size every `poll_ms`, and at once
// when this process appends to a journal, and reading the journal again only when the size changed.
// Everything is read from the journal per request. The server-sent-events form stays open after its first
// answer and sends later events as they come; each block's id is the sequence to resume from, and a
// Last-Event-ID header stands for `since` when a client reconnects.

#include <cstdint>
#include <string>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

class Daemon;

// The event's `journal_sequence`, else its 1-based position in the event list.
std::int32_t stream_event_sequence(const platform::json::value& event, std::size_t position);
// How many events have a sequence greater than `since`.
std::int32_t stream_event_count_after(const platform::json::array& events, std::int32_t since);
// The greatest sequence of the events, at least 0.
std::int32_t stream_latest_sequence(const platform::json::array& events);

// The counts a stream's meta and done records carry.
struct StreamCounts {
  std::int32_t event_count = 0;  // the journal's events (the meta record's)
  std::int32_t since = 0;        // the request's, at least 0
  std::int32_t emitted = 0;      // events newer than `since`
  std::int32_t latest = 0;       // the greatest sequence, the next `since`
  std::int32_t wait_ms = 0;
  std::int32_t poll_ms = 0;
  std::int32_t wait_elapsed_ms = 0;
  std::int32_t wait_attempt_count = 0;
};

platform::json::object stream_meta_record(const std::string& session_id, const std::string& book_root,
                                          const StreamCounts& counts);
platform::json::object stream_event_record(const std::string& session_id, const std::string& book_root,
                                           const platform::json::value& event, std::int32_t sequence,
                                           std::int32_t since);
// The done record: all the counts but the event count.
platform::json::object stream_done_record(const std::string& session_id, const std::string& book_root,
                                          const StreamCounts& counts);

// Meta record, one event record per event newer than `since` (a negative `since` counts as 0), done record.
platform::json::array stream_records(const std::string& session_id, const std::string& book_root,
                                     const platform::json::array& events, std::int32_t since,
                                     std::int32_t wait_ms, std::int32_t poll_ms, std::int32_t wait_elapsed_ms,
                                     std::int32_t wait_attempt_count);
// The records as compact JSON lines, each ending in a line feed.
std::string stream_jsonl_payload(const std::string& session_id, const std::string& book_root,
                                 const platform::json::array& events, std::int32_t since,
                                 std::int32_t wait_ms, std::int32_t poll_ms, std::int32_t wait_elapsed_ms,
                                 std::int32_t wait_attempt_count);
// The records as server-sent events ("event: <type>", "data: <record>", "id: <sequence>": `since` for the
// meta record, the event's sequence, the greatest of `since` and the latest sequence for the done record),
// each block followed by an empty line.
std::string stream_sse_payload(const std::string& session_id, const std::string& book_root,
                               const platform::json::array& events, std::int32_t since, std::int32_t wait_ms,
                               std::int32_t poll_ms, std::int32_t wait_elapsed_ms,
                               std::int32_t wait_attempt_count);

// Whether the calling task has been asked to stop, without raising the cancellation.
platform::Task<bool> being_cancelled();

// The byte size of the session's journal; -1 when it cannot be opened or sized. Raises BookFolderRefused
// (logged) when the journal is there but no regular file, without ever waiting on it.
platform::Task<std::int64_t> stream_journal_size(std::string book_root, std::string session_id);
// The journal's events (raises the journal's read errors).
platform::Task<platform::json::array> stream_current_events(std::string book_root, std::string session_id);
// The events together with the journal size they belong to: read again (at most three more times) while
// the size before the read differs from the size after it.
struct StreamSnapshot {
  platform::json::array events;
  std::int64_t size = -1;
};
platform::Task<StreamSnapshot> stream_snapshot(std::string book_root, std::string session_id);
// The "scrivel-stream-wait" record: a snapshot, then, while `wait_ms` allows and nothing is newer than
// `since`, sleeps of at most `poll_ms` (cut short by an append of this process; `wait_elapsed_ms` counts
// the time slept) and a new snapshot whenever the journal's size changed.
platform::Task<platform::json::object> stream_wait_for_events(std::string session_id, std::string book_root,
                                                              std::int32_t since, std::int32_t wait_ms,
                                                              std::int32_t poll_ms);

// GET stream: 400 without a book root in the query or an existing binding. JSON lines answer once;
// server-sent events go on until the client goes away.
platform::Task<void> scrivel_stream(Daemon& daemon, internal::httpx::Request& request,
                                    internal::httpx::ResponseWriter& writer, std::string session_id);

}  // namespace scrivel
