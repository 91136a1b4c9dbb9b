/*
 * Answers a request for a session's evaluation report by combining three sources: the live
 * binding, the stored session record and a fresh harness run. The handler gathers them in turn and
 * passes them to eval_report_payload, which does no input or output of its own and accepts that
 * any of the three is absent. The harness status decides whether the report is ok, while the
 * command count only separates "partial" from "pending" when it is not.
 */
#include "scrivel/proofs/eval_report.hpp"

#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/records.hpp"
#include "scrivel/proofs/eval_harness.hpp"
#include "scrivel/session/record.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

json::object entry(std::string_view id, std::string_view status, std::string evidence) {
  return {{"id", id}, {"status", status}, {"evidence", std::move(evidence)}};
}

// An absent count reads as 0, so a session without a stored record still gets complete evidence
// texts.
std::int64_t record_count(const json::object& record, std::string_view key) {
  return json_int64_field(record, key).value_or(0);
}

}  // namespace

json::object eval_report_payload(std::string_view session_id, const ScrivelSessionBinding* binding,
                                 const std::optional<json::object>& record,
                                 const std::optional<json::object>& report, std::int64_t generated_at) {
  auto stored = record.value_or(json::object{});
  // The live binding wins over the stored count: with 3 commands in the binding and 2 in the
  // record, 3 is reported. Events and packages come from the record even when a binding exists.
  std::int64_t commands =
      binding != nullptr ? binding->command_count : record_count(stored, "command_log_count");
  auto events = record_count(stored, "event_log_count");
  auto packages = record_count(stored, "package_result_log_count");
  // Tested by kind rather than by presence, so the empty object standing in for an absent record
  // is not durable.
  bool durable = scrivel_json_string(stored, "kind", "") == "scrivel-session-record";
  auto harness_status = eval_harness_status(report);
  auto harness_count = static_cast<std::int64_t>(eval_harnesses_or_empty(report).size());
  bool ok = harness_status == "passed";
  // A passed harness gives "accepted" even with 0 commands. Otherwise 1 or more commands give
  // "partial" and none give "pending".
  std::string readiness = ok ? "accepted" : commands >= 1 ? "partial" : "pending";
  auto count = [](std::int64_t n) { return std::to_string(n); };

  json::array entries;
  entries.emplace_back(
      entry("native-command-ingest", commands >= 1 ? "passed" : "pending",
            "Tarnwick accepted " + count(commands) + " native Scrivel command(s) for this session."));
  entries.emplace_back(entry("durable-sidecar-replay", durable ? "passed" : "pending",
                             "Tarnwick replayed " + count(events) + " event(s) and " + count(packages) +
                                 " package result(s) from the selected book's native sidecar."));
  entries.emplace_back(entry(
      "tool-loop-execution", readiness,
      harness_count == 0 ? std::string("Tarnwick has not published native Scrivel tool/file-edit harness "
                                       "evidence yet.")
                         : "Tarnwick ran " + count(harness_count) +
                               " native Scrivel tool/file-edit harness(es); status=" + harness_status + "."));

  json::object payload;
  payload["kind"] = "scrivel-native-eval-report";
  payload["protocol"] = "scrivel.v1";
  payload["session_id"] = session_id;
  payload["ok"] = ok;
  payload["book_root"] = scrivel_json_string(stored, "book_root", "");
  payload["source"] = binding != nullptr ? "tarnwick-native-live-binding"
                      : durable          ? "tarnwick-native-sidecar"
                                         : "tarnwick-native-runtime";
  payload["status"] = readiness;
  payload["generated_at"] = generated_at;
  payload["required_harnesses"] = json::array{"tool_harness", "file_edit"};
  // Both counts follow the overall status, not the single harnesses: with two harnesses of which
  // one failed, they are 0 and 2.
  payload["passed_count"] = ok ? harness_count : 0;
  payload["failed_count"] = ok ? 0 : harness_count;
  payload["evidence"] =
      json::array{json::value(harness_count == 0 ? std::string("Tarnwick native eval harness has not run.")
                                                 : "Tarnwick native eval harness status: " + harness_status)};
  // These are the three summary entries built above; the harnesses that actually ran are under
  // "native_eval".
  payload["harnesses"] = std::move(entries);
  payload["native_eval"] = report.value_or(json::object{});
  payload["binding"] = binding != nullptr ? binding->to_json() : json::object{};
  // Moved last, as book_root is still read from it further up.
  payload["session_record"] = std::move(stored);
  return payload;
}

// The handler's references are owned by the server, which awaits the handler while it holds the request and
// the writer (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<void> scrivel_eval_report(Daemon& daemon, internal::httpx::Request& request,
                                         internal::httpx::ResponseWriter& writer, std::string session_id) {
  auto book_root = request_string(request, "book_root", "");
  std::optional<json::object> record;
  // Without a book_root in the request no record is looked up, and the payload falls back to zero
  // counts from storage.
  if (!book_root.empty()) record = co_await scrivel_session_record(daemon, session_id, book_root);
  // Held in a local until the payload is built, because only a raw pointer is passed on.
  auto binding = daemon.scrivel_bindings.find(session_id);
  // Runs the whole script on each request, so the answer waits for every tool call. An error
  // raised here leaves the handler before anything is written to the writer.
  auto report = co_await native_eval_harness_report(session_id, daemon.clock->now());
  // The clock is read again after the run, so this time can be later than the generated_at inside
  // the harness report.
  auto payload = eval_report_payload(session_id, binding.get(), record, report, daemon.clock->now());
  co_await write_json_answer(writer, json::write_pretty(payload));
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace scrivel
