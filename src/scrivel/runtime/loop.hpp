#pragma once
// The runtime loop of a coding session, POST /v1/code/sessions/<id>/runtime-loop: runtime turns back to
// back over the session's durable command queue until the queue is idle, a turn fails, a cancel or an
// approval wait stops it, or `max_turns` is reached. Before each turn a readiness wait polls the claim
// state for up to `live_wait_ms`. The loop writes nothing itself: every durable effect comes from its turns.
// The runtime service runs the same loop in the background.

#include <cstdint>
#include <string>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

class Daemon;

// The body's options, read as 32-bit integers (a fraction truncated, out of range as missing) and clamped:
// max_turns 8 in 1..32, live_wait_ms 0 in 0..30000, poll_ms 250 in 25..2000.
std::int32_t runtime_loop_max_turns(const platform::json::value& body);
std::int32_t runtime_loop_live_wait_ms(const platform::json::value& body);
std::int32_t runtime_loop_poll_ms(const platform::json::value& body);
// The loop's closing message for why it stopped.
std::string runtime_loop_message(const std::string& stopped_by, std::int32_t ran_turn_count,
                                 std::int32_t failed_turn_count);
// A claim state is ready when a command is claimable or one is claimed and not settled.
bool runtime_loop_claim_ready(const platform::json::value& claim_state);
platform::json::object runtime_loop_wait_report(std::int32_t loop_index, bool ready, bool cancelled,
                                                std::int32_t attempt_count, std::int32_t elapsed_ms,
                                                std::int32_t poll_ms, platform::json::value claim_state);
// The answer of a loop asked for an empty book root or one the session is not bound to.
platform::json::object loop_root_mismatch(const std::string& session_id, const std::string& bound_root,
                                          const std::string& requested_root);

// The readiness wait before the turn of `loop_index`: claim-state reads every `poll_ms` until ready or
// `live_wait_ms` is spent.
platform::Task<platform::json::object> runtime_loop_wait_for_ready(Daemon& daemon, std::string session_id,
                                                                   std::string book_root,
                                                                   std::int32_t live_wait_ms,
                                                                   std::int32_t poll_ms,
                                                                   std::int32_t loop_index);
// Runs the loop (binding check, options, turns) and answers its "scrivel-runtime-loop" record; raises what a
// claim-state read, a wait or a turn raises. The daemon must outlive the loop.
platform::Task<platform::json::object> runtime_loop_execute(Daemon& daemon, std::string session_id,
                                                            std::string book_root,
                                                            platform::json::value body);
// POST runtime-loop: 202 when a turn ran, else 200; 400 without a book root.
platform::Task<void> scrivel_runtime_loop(Daemon& daemon, internal::httpx::Request& request,
                                          internal::httpx::ResponseWriter& writer, std::string session_id);

}  // namespace scrivel
