// Coroutines here take references only to what their caller keeps alive until they end: the request and
// the writer the server owns while it awaits its handler, and the daemon, which outlives its server and
// every loop (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
#include "scrivel/runtime/loop.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/error.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/read_model/book_request.hpp"
#include "scrivel/read_model/event_stream.hpp"

namespace json = platform::json;

namespace scrivel {

namespace {

std::int32_t clamp_option(const json::value& body, const char* key, std::int32_t fallback, std::int32_t low,
                          std::int32_t high) {
  return std::max(std::min(json_int(body, key, fallback), high), low);
}

json::object common_head(const std::string& session_id) {
  auto record = record_head("scrivel-runtime-loop");
  record["accepted"] = false;
  record["session_id"] = session_id;
  return record;
}

bool is_cancel_control(const std::string& control) {
  return control == "cancel" || control == "cancel_dropped" || control == "cancelled";
}

}  // namespace

std::int32_t runtime_loop_max_turns(const json::value& body) {
  return clamp_option(body, "max_turns", 8, 1, 32);
}

std::int32_t runtime_loop_live_wait_ms(const json::value& body) {
  return clamp_option(body, "live_wait_ms", 0, 0, 30000);
}

std::int32_t runtime_loop_poll_ms(const json::value& body) {
  return clamp_option(body, "poll_ms", 250, 25, 2000);
}

std::string runtime_loop_message(const std::string& stopped_by, std::int32_t ran_turn_count,
                                 std::int32_t failed_turn_count) {
  if (stopped_by == "idle") {
    if (ran_turn_count == 0) return "Tarnwick native runtime loop found no claimable Scrivel commands.";
    return "Tarnwick native runtime loop completed " + std::to_string(ran_turn_count) +
           " turn(s) and reached an idle queue.";
  }
  if (stopped_by == "failed")
    return "Tarnwick native runtime loop stopped after " + std::to_string(failed_turn_count) +
           " failed turn(s).";
  if (stopped_by == "cancelled") return "Tarnwick native runtime loop stopped after a cancel command.";
  if (stopped_by == "approval") return "Tarnwick native runtime loop is waiting for operator approval.";
  return "Tarnwick native runtime loop reached its max_turns limit after " + std::to_string(ran_turn_count) +
         " turn(s).";
}

bool runtime_loop_claim_ready(const json::value& claim_state) {
  return json_bool(claim_state, "claim_ready", false) ||
         json_int(claim_state, "claimed_command_count", 0) > 0;
}

json::object runtime_loop_wait_report(std::int32_t loop_index, bool ready, bool cancelled,
                                      std::int32_t attempt_count, std::int32_t elapsed_ms,
                                      std::int32_t poll_ms, json::value claim_state) {
  auto report = record_head("scrivel-runtime-loop-live-wait");
  report["loop_index"] = loop_index;
  report["ready"] = ready;
  report["cancelled"] = cancelled;
  report["attempt_count"] = attempt_count;
  report["elapsed_ms"] = elapsed_ms;
  report["poll_ms"] = poll_ms;
  report["claim_state"] = std::move(claim_state);
  return report;
}

json::object loop_root_mismatch(const std::string& session_id, const std::string& bound_root,
                                const std::string& requested_root) {
  auto record = common_head(session_id);
  record["book_root"] = bound_root;
  record["requested_book_root"] = requested_root;
  record["ran_turn_count"] = 0;
  record["failed_turn_count"] = 1;
  record["turn_count"] = 0;
  record["stopped_by"] = "root-mismatch";
  record["message"] = "Scrivel session is bound to a different Pagrel root";
  record["turns"] = json::array{};
  record["waits"] = json::array{};
  return record;
}

platform::Task<json::object> runtime_loop_wait_for_ready(Daemon& daemon, std::string session_id,
                                                         std::string book_root, std::int32_t live_wait_ms,
                                                         std::int32_t poll_ms, std::int32_t loop_index) {
  std::int32_t elapsed = 0;
  std::int32_t attempts = 0;
  // A value, not an object: the readers below take values, and an object would be copied for each.
  json::value claim_state = co_await daemon.runtime_claim_state_payload(session_id, book_root);
  for (;;) {
    bool ready = runtime_loop_claim_ready(claim_state);
    if (ready || live_wait_ms < 1 || elapsed >= live_wait_ms)
      co_return runtime_loop_wait_report(loop_index, ready, false, attempts, elapsed, poll_ms,
                                         std::move(claim_state));
    if (co_await being_cancelled())
      co_return runtime_loop_wait_report(loop_index, false, true, attempts, elapsed, poll_ms,
                                         std::move(claim_state));
    auto delay = std::min(live_wait_ms - elapsed, poll_ms);
    if (daemon.runtime_loop_wait_pauses) daemon.runtime_loop_wait_pauses();
    co_await platform::sleep_ms(delay);
    elapsed += delay;
    ++attempts;
    claim_state = co_await daemon.runtime_claim_state_payload(session_id, book_root);
  }
}

platform::Task<json::object> runtime_loop_execute(Daemon& daemon, std::string session_id,
                                                  std::string book_root, json::value body) {
  auto binding = daemon.binding_for_session(session_id);
  if (book_root.empty()) co_return loop_root_mismatch(session_id, binding->book_root, book_root);
  if (binding->book_root.empty()) binding->book_root = book_root;
  if (binding->book_root != book_root)
    co_return loop_root_mismatch(session_id, binding->book_root, book_root);

  const auto max_turns = runtime_loop_max_turns(body);
  const auto live_wait_ms = runtime_loop_live_wait_ms(body);
  const auto poll_ms = runtime_loop_poll_ms(body);
  const auto consumer_id = scrivel_json_string(body, "consumer_id", "tarnwick-native-runtime-loop");
  auto previous = co_await daemon.runtime_claim_state_payload(session_id, book_root);

  json::array turns;
  json::array waits;
  std::int32_t loop_index = 0;
  std::int32_t ran = 0;
  std::int32_t failed = 0;
  std::int32_t wait_attempts = 0;
  std::int32_t wait_elapsed = 0;
  std::string stopped_by = "max_turns";
  while (loop_index < max_turns) {
    if (co_await being_cancelled()) {
      stopped_by = "cancelled";
      break;
    }
    json::value report = co_await runtime_loop_wait_for_ready(daemon, session_id, book_root, live_wait_ms,
                                                              poll_ms, loop_index);
    wait_attempts += json_int(report, "attempt_count", 0);
    wait_elapsed += json_int(report, "elapsed_ms", 0);
    bool ready = json_bool(report, "ready", false);
    waits.emplace_back(std::move(report));
    if (live_wait_ms >= 1 && !ready && ran == 0) {
      stopped_by = "idle";
      break;
    }
    json::object request{{"consumer_id", consumer_id},   {"runtime_loop", true},
                         {"loop_index", loop_index},     {"max_turns", max_turns},
                         {"live_wait_ms", live_wait_ms}, {"poll_ms", poll_ms}};
    if (!daemon.runtime_loop_turn) throw platform::Failure("this daemon has no runtime turn");
    auto result = co_await daemon.runtime_loop_turn(session_id, book_root, std::move(request));
    turns.push_back(result);
    if (!json_bool(result, "ran", false)) {
      stopped_by = "idle";
      break;
    }
    ++ran;
    auto execution = json_object_field_or_empty(result, "execution");
    if (json_bool(execution, "waiting_approval", false)) {
      stopped_by = "approval";
      break;
    }
    if (!json_bool(result, "accepted", false)) {
      ++failed;
      stopped_by = "failed";
      break;
    }
    if (is_cancel_control(scrivel_json_string(execution, "control", ""))) {
      stopped_by = "cancelled";
      break;
    }
    auto after = json_object_field_or_empty(result, "claim_state");
    if (!json_bool(after, "claim_ready", false) && json_int(after, "claimed_command_count", 0) == 0) {
      stopped_by = "idle";
      break;
    }
    ++loop_index;
  }
  auto claim_state = co_await daemon.runtime_claim_state_payload(session_id, book_root);

  auto record = common_head(session_id);
  record["accepted"] = ran >= 1 && failed == 0;
  record["book_root"] = book_root;
  record["consumer_id"] = consumer_id;
  record["max_turns"] = max_turns;
  record["live_wait_ms"] = live_wait_ms;
  record["poll_ms"] = poll_ms;
  record["live_wait_attempt_count"] = wait_attempts;
  record["live_wait_elapsed_ms"] = wait_elapsed;
  record["ran_turn_count"] = ran;
  record["failed_turn_count"] = failed;
  record["turn_count"] = turns.size();
  record["stopped_by"] = stopped_by;
  record["message"] = runtime_loop_message(stopped_by, ran, failed);
  record["turns"] = std::move(turns);
  record["waits"] = std::move(waits);
  record["claim_state"] = std::move(claim_state);
  record["previous_claim_state"] = std::move(previous);
  co_return record;
}

platform::Task<void> scrivel_runtime_loop(Daemon& daemon, internal::httpx::Request& request,
                                          internal::httpx::ResponseWriter& writer, std::string session_id) {
  auto [body, book_root] = co_await read_book_request(request, "Scrivel runtime loop", session_id);
  auto record = co_await runtime_loop_execute(daemon, session_id, book_root, std::move(body));
  writer.header.set("Content-Type", "application/json");
  if (json_int(record, "ran_turn_count", 0) > 0)
    writer.write_header(202, "Accepted");
  else
    writer.write_header(200, "OK");
  co_await writer.write(json::write_pretty(record));
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
