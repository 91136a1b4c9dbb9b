#pragma once
// The runtime service of a coding session, POST and GET /v1/code/sessions/<id>/runtime-service: a start
// journals "runtime.service_started" and spawns one supervisor in the daemon's serving task group (which
// does not wait for it); the supervisor runs the runtime loop once and journals "runtime.service_finished",
// or "runtime.service_failed" when the loop raises. At most one service runs per session: the binding's
// `runtime_service_running` is tested and set with no wait between. The state a client reads comes from the
// journal's service events alone, so a daemon stopped mid-service leaves "running" as the last state.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

class Daemon;

// The handle of one supervisor: its own task group (cancelling it stops the service) and the signal of its
// end.
struct RuntimeServiceTask {
  platform::TaskGroup group;
  bool ended = false;
  platform::Event ended_signal;
};

// The payload's non-empty `service_id`, else "scrivel-service-" + session id.
std::string runtime_service_id(const std::string& session_id, const platform::json::value& payload);
// The answer to a service start: {kind "scrivel-runtime-service", protocol, owner, accepted true, session_id,
// book_root, service_id, status, started, message, started_event, loop_options}.
platform::json::object service_answer(const std::string& session_id, const std::string& book_root,
                                      const std::string& service_id, std::string_view status, bool started,
                                      std::string_view message, platform::json::value started_event,
                                      platform::json::value loop_options);
// The loop options of a start: consumer_id, max_turns (8, 1..32), live_wait_ms (5000, 0..30000), poll_ms
// (250, 25..2000), runtime_service true, service_id.
platform::json::object runtime_service_loop_payload(const std::string& session_id,
                                                    const platform::json::value& payload);
// A service event rebuilt with the service's members between the core members and `created_at`.
platform::json::object runtime_service_attach(const platform::json::value& event,
                                              const std::string& book_root,
                                              const platform::json::value& payload);
// The attached finished event with the loop's ran_turn_count, failed_turn_count and stopped_by.
platform::json::object runtime_service_finish_event(const platform::json::value& event,
                                                    const std::string& book_root,
                                                    const platform::json::value& payload,
                                                    const platform::json::value& loop_record);
// "failed", "cancelled", "waiting" or "done" for the loop record.
std::string runtime_service_status(const platform::json::value& loop_record);
// The "scrivel-runtime-service-state" of the service events (all ids, journal order), filtered on
// `service_id` when it is not empty.
platform::json::object runtime_service_state_payload(const std::string& session_id,
                                                     const std::string& book_root,
                                                     const platform::json::array& events,
                                                     const std::string& service_id);

// Starts the session's service in `group` and answers the start document ("started", or "running" when one
// runs already); 409 for an empty book root or another than the session's; raises the started event's
// append error (the service is then not running). The daemon must outlive the service.
platform::Task<platform::json::object> service_launch(Daemon& daemon, platform::TaskGroup* group,
                                                      std::string session_id, std::string book_root,
                                                      platform::json::object payload);
// Cancels the session's running service and waits until it has ended.
platform::Task<void> service_stop(Daemon& daemon, std::string session_id);
// The supervisor's work: the loop, then the finished event.
platform::Task<void> runtime_service_execute(Daemon& daemon, std::string session_id, std::string book_root,
                                             platform::json::object payload);
// The service events of the session's journal (not those a client reported as runtime events).
platform::Task<platform::json::array> runtime_service_events(std::string session_id, std::string book_root);

// POST runtime-service: 202 with the start document; 400 without a book root.
platform::Task<void> scrivel_runtime_service(Daemon& daemon, internal::httpx::Request& request,
                                             internal::httpx::ResponseWriter& writer, std::string session_id);
// GET runtime-service: 200 with the state; 400 without a book_root query.
platform::Task<void> runtime_service_state(internal::httpx::Request& request,
                                           internal::httpx::ResponseWriter& writer, std::string session_id);

}  // namespace scrivel
