/*
 * Produces the eval proof of a runtime turn in two separate steps. runtime_turn_eval_results runs
 * the harness, wraps its report in the eval-report payload, has the manifest judge that payload
 * together with the command, writes the manifest into the book and returns one result.
 * runtime_turn_eval_event later turns such a result into an event without running anything again.
 * Control passes between the steps through JSON members, chiefly accepted, manifest_path and
 * manifest, so renaming one means changing both sides.
 */
#include "scrivel/proofs/eval_results.hpp"

#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/proofs/eval_harness.hpp"
#include "scrivel/proofs/eval_report.hpp"
#include "scrivel/proofs/quality_trial.hpp"
#include "scrivel/read_model/book_json.hpp"
#include "scrivel/tools/events.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace json = platform::json;

// The id passes through safe_session_id so that it forms a single directory name: "a/b" gives
// wiki/reviews/scrivel/a_b/eval-report.json. The path depends on the session alone, which is why a
// later turn of the same session replaces the file.
std::string runtime_turn_eval_manifest_relative_path(std::string_view session_id) {
  return "wiki/reviews/scrivel/" + safe_session_id(session_id) + "/eval-report.json";
}

// Shared by the manifest and the result so that both carry the same owner block.
json::object runtime_turn_eval_owner() {
  return {{"ui", "lectrin"},
          {"runtime", "tarnwick"},
          {"artifact", "pagrel"},
          {"review", "pagrel"},
          {"standalone_component", "scrivel"}};
}

json::object runtime_turn_eval_manifest(std::string_view session_id, std::string_view book_root,
                                        const json::value& command, const json::value& payload,
                                        std::int64_t recorded_at) {
  // The trial needs the payload as well as the command, because a payload that isn't ok is itself
  // a failed rule. A qualified trial therefore implies ready. Both flags are stored so that a
  // reader can tell a failed harness from a gap in the packet: ok=true with an empty packet gives
  // ready=true, qualified=false and status "failed".
  auto trial = quality_trial(command, payload);
  bool ready = json_bool(payload, "ok", false);
  bool qualified = json_bool(trial, "qualified", false);
  // A command without a packet gives an empty object here, so command_id falls back to "" and the
  // manifest is still complete.
  auto packet = json_object_field_or_empty(command, "packet");
  auto path = runtime_turn_eval_manifest_relative_path(session_id);
  auto sessions = "/v1/code/sessions/" + std::string(session_id);
  json::object m;
  m["kind"] = "scrivel-eval-report";
  m["protocol"] = "scrivel.v1";
  m["status"] = ready && qualified ? "accepted" : "failed";
  m["session_id"] = session_id;
  m["book_root"] = book_root;
  m["command_id"] = scrivel_json_string(packet, "command_id", "");
  m["manifest_path"] = path;
  m["absolute_manifest_path"] = trelmont::pathx::join(book_root, path);
  m["native_eval_evidence_ready"] = ready;
  m["quality_qualified"] = qualified;
  // Moved out here, so qualified has to be read from the trial before this point. The same holds
  // for packet, whose command_id is taken before the move further down.
  m["quality_trial"] = std::move(trial);
  m["native_eval_source"] = scrivel_json_string(payload, "source", "");
  // "<path>" is literal text in the stored string, a slot for the reader to fill with the book
  // root.
  m["native_eval_endpoint"] = sessions + "/eval-report?book_root=<path>";
  m["native_eval_ingest_method"] = "tarnwick-runtime-turn";
  m["native_eval_ingest_endpoint"] = sessions + "/runtime-turn?book_root=<path>";
  // A payload that isn't an object is stored as {}, so this member keeps one type.
  m["native_eval_report"] = payload.is_object() ? payload.as_object() : json::object{};
  m["last_command_packet"] = std::move(packet);
  m["recorded_at"] = recorded_at;
  m["owner"] = runtime_turn_eval_owner();
  return m;
}

// The strings and the command are taken by value because the coroutine uses them again after
// suspending; references could dangle by then.
platform::Task<json::array> runtime_turn_eval_results(std::string session_id, std::string book_root,
                                                      json::value command, std::int64_t created_at) {
  auto report = co_await native_eval_harness_report(session_id, created_at);
  // This record is made up for the turn and not read from the book. It counts the one running
  // command and no events or packages, and its presence makes the payload name the sidecar as its
  // source and use book_root, although no binding is passed.
  json::object record{{"kind", "scrivel-session-record"}, {"protocol", "scrivel.v1"},
                      {"session_id", session_id},         {"book_root", book_root},
                      {"command_log_count", 1},           {"event_log_count", 0},
                      {"package_result_log_count", 0}};
  auto payload = eval_report_payload(session_id, nullptr, record, report, created_at);
  auto manifest = runtime_turn_eval_manifest(session_id, book_root, command, payload, created_at);
  auto path = runtime_turn_eval_manifest_relative_path(session_id);
  // The manifest is written whether it is accepted or failed, so a failed evaluation leaves proof
  // too. The result is built after the write has completed; if the write throws, no result is
  // returned.
  co_await runtime_turn_write_json_manifest(book_root, path, manifest);
  auto packet = json_object_field_or_empty(command, "packet");
  json::object result;
  result["kind"] = "scrivel-eval-result";
  result["protocol"] = "scrivel.v1";
  result["event"] = "eval_report.manifest";
  // Derived from the manifest's status instead of being judged again, so result and file can't
  // disagree.
  result["accepted"] = scrivel_json_string(manifest, "status", "") == "accepted";
  result["session_id"] = session_id;
  result["book_root"] = book_root;
  result["command_id"] = scrivel_json_string(packet, "command_id", "");
  result["manifest_path"] = path;
  result["absolute_manifest_path"] = trelmont::pathx::join(book_root, path);
  // The manifest already holds its own copy of the payload, so moving it here leaves the manifest
  // intact.
  result["native_eval_report"] = std::move(payload);
  result["manifest"] = std::move(manifest);
  result["created_at"] = created_at;
  result["command_packet"] = std::move(packet);
  result["owner"] = runtime_turn_eval_owner();
  co_return json::array{json::value(std::move(result))};
}

json::object runtime_turn_eval_event(std::string_view session_id, std::string_view command_id,
                                     const json::value& command, const json::value& eval_result,
                                     std::int64_t created_at) {
  // A result without a boolean accepted member is announced as failed, not as accepted.
  bool accepted = json_bool(eval_result, "accepted", false);
  auto path = scrivel_json_string(eval_result, "manifest_path", "");
  // The book root comes from the command, not from the result, so the two can differ when the
  // caller ran the evaluation on another root.
  auto e =
      event_head({.id = turn_event_id(session_id, command_id, "eval-report", created_at),
                  .session_id = session_id,
                  .book_root = scrivel_json_string(command, "book_root", ""),
                  .command_id = command_id,
                  .lane = "review",
                  .kind = "eval_report.manifest",
                  .event = "eval_report.manifest",
                  .title = "Scrivel eval report",
                  .status = accepted ? "accepted" : "failed",
                  .detail = accepted ? "Tarnwick native runtime-turn wrote eval report proof at " + path + "."
                                     : "Tarnwick native runtime-turn eval proof failed; see " + path + "."});
  e["path"] = path;
  e["manifest_path"] = path;
  e["eval_result"] = eval_result;
  // Repeats the manifest that is already inside eval_result, so readers of the event needn't dig
  // for it.
  e["eval_report_manifest"] = json_object_field_or_empty(eval_result, "manifest");
  // Appends the closing members (command, command_packet, created_at, source). Objects keep
  // insertion order, so it has to stay last for the event to keep its key order.
  put_turn_proof_close(e, "run_eval", command, created_at);
  return e;
}

}  // namespace scrivel
