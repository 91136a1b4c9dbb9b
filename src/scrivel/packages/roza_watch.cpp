/*
 * Turns the JSON state of the roza_check watcher into a plain-text report and wraps that report in
 * an event head with a few added members. The fields of the report are read with defaults, so a
 * partial state still gives a full text, while the event is refused unless the state's kind
 * matches.
 */
#include "scrivel/packages/roza_watch.hpp"

#include <cmath>
#include <limits>

#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/tools/events.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

// A JSON integer (or a number with no fraction) of the state; anything else gives the default.
std::int64_t state_int(const json::value& state, std::string_view key, std::int64_t fallback) {
  // This has to come before as_object, which needs an object; an array or a scalar as state gives
  // the fallback.
  if (!state.is_object()) return fallback;
  const auto* m = state.as_object().if_contains(key);
  if (!m) return fallback;
  if (m->is_int64()) return m->as_int64();
  // A value above the int64 maximum would turn negative in the cast, so it gives the fallback
  // instead.
  if (m->is_uint64())
    return m->as_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? fallback
               : static_cast<std::int64_t>(m->as_uint64());
  if (m->is_double()) {
    auto d = m->as_double();
    // The 9.0e18 bound lies below 2^63 (about 9.22e18), which keeps the cast defined; 3.0 gives 3,
    // while 3.5 and infinity give the fallback.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
  }
  return fallback;
}

}  // namespace

std::string roza_check_update_text(const json::value& state) {
  auto output = scrivel_json_string(state, "output", "");
  if (output.empty()) output = "(no output yet)";
  // A state without a status counts as stopped, so it also gets an exit line: `{}` reports
  // "status=stopped" and "exit=-1".
  auto status = scrivel_json_string(state, "status", "stopped");
  std::string text = "[roza_check update]\nevents=1\nid=" + scrivel_json_string(state, "id", "roza-check") +
                     "\ncwd=.\ncommand=" +
                     scrivel_json_string(state, "command", "roza check --watch --diagnostic-limit 10") +
                     "\nstatus=" + status + "\nseq=" + std::to_string(state_int(state, "seq", 0)) + "\n";
  if (status != "running") text += "exit=" + std::to_string(state_int(state, "exit_status", -1)) + "\n";
  if (json_bool(state, "truncated", false))
    text +=
        "truncated=true\nmax_output_chars=" + std::to_string(state_int(state, "max_output_chars", 12000)) +
        "\n";
  // A count of 0 or less, or one that is no integer, leaves out both restart lines.
  auto restarts = state_int(state, "restart_count", 0);
  if (restarts >= 1)
    text += "restart_count=" + std::to_string(restarts) +
            "\nrestart_limit=" + std::to_string(state_int(state, "restart_limit", 3)) + "\n";
  return text + output;
}

std::optional<json::object> roza_check_runtime_update_event(std::string_view session_id,
                                                            std::string_view book_root,
                                                            const json::value& state,
                                                            std::int64_t created_at) {
  if (scrivel_json_string(state, "kind", "") != "scrivel-roza-check-watcher") return std::nullopt;
  auto status = scrivel_json_string(state, "status", "stopped");
  auto text = roza_check_update_text(state);
  // The id joins the cleaned session id, the sequence number and the time: session "s/1" with seq
  // 7 at 99 gives "tarnwick-s_1-roza-check-update-7-99".
  auto out = event_head({.id = "tarnwick-" + safe_session_id(session_id) + "-roza-check-update-" +
                               std::to_string(state_int(state, "seq", 0)) + "-" + std::to_string(created_at),
                         .session_id = session_id,
                         .book_root = book_root,
                         .command_id = "",
                         .lane = "test",
                         .kind = "runtime_update",
                         .event = "runtime_update",
                         .title = "Scrivel roza_check update",
                         .status = status == "running" ? "running" : "done",
                         .detail = text});
  out["content"] = text;
  out["created_at"] = created_at;
  out["source"] = "tarnwick-native-roza-check-watcher";
  // The complete state travels with the event, so a reader can get at fields the text leaves out.
  out["roza_check_watcher"] = state;
  return out;
}

}  // namespace scrivel
