#pragma once
// Runtime events reported by clients, POST and GET /v1/code/sessions/<id>/runtime-events: a body of one
// event, a list, or an object holding an `events` list becomes one normalised event record per element
// (lane, kind, title, status and detail derived from what the client sent, the client's value kept beside
// them as `raw_event`), each put into the binding's live event list and appended to the journal. The state
// answer lists the journal's events and the book's roza_check watcher report.
//
// Client records carry the source "tarnwick-native-runtime-events"; the daemon's own projections skip that
// source, so a client cannot forge the daemon's evidence.

#include <cstdint>
#include <string>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

class Daemon;

// The elements of an array body, of an object's `events` array, the object itself, or none.
platform::json::array runtime_raw_events(const platform::json::value& body);

// Field normalisers of one raw event (a member counts when it is a non-empty string of an object).
std::string runtime_event_kind(const platform::json::value& raw);
std::string runtime_event_command_id(const platform::json::value& raw);
std::string runtime_event_title(const platform::json::value& raw, const std::string& kind);
std::string runtime_event_detail(const platform::json::value& raw, const std::string& kind);
std::string runtime_event_lane(const platform::json::value& raw, const std::string& kind);
std::string runtime_event_status(const platform::json::value& raw, const std::string& kind);
std::string runtime_event_id(const std::string& session_id, const std::string& command_id,
                             const std::string& kind, std::size_t position, std::int64_t created_at);

// One normalised record (13 members in their fixed order) and the records of a whole body.
platform::json::object runtime_event_record(const std::string& session_id, const std::string& book_root,
                                            const platform::json::value& raw, std::size_t position,
                                            std::int64_t created_at);
platform::json::array runtime_event_records(const std::string& session_id, const std::string& book_root,
                                            const platform::json::value& body, std::int64_t created_at);

// The book root of a runtime-events request: the query's, the body's string member, the live binding's (only
// looked up), else empty.
std::string runtime_events_book_root(const Daemon& daemon, const std::string& session_id,
                                     const internal::httpx::Request& request,
                                     const platform::json::value& body);

// The "scrivel-runtime-events-state" object of the session's journal for `book_root`.
platform::Task<platform::json::object> runtime_events_state_payload(Daemon& daemon, std::string session_id,
                                                                    std::string book_root);

// POST: records the body's events (202 with the records and the state); 400 for a body that is no JSON, no
// book root or no event.
platform::Task<void> scrivel_runtime_events(Daemon& daemon, internal::httpx::Request& request,
                                            internal::httpx::ResponseWriter& writer, std::string session_id);
// GET: the state (200); 400 without a book root.
platform::Task<void> runtime_events_state(Daemon& daemon, internal::httpx::Request& request,
                                          internal::httpx::ResponseWriter& writer, std::string session_id);

}  // namespace scrivel
