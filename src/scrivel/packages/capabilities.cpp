/*
 * Describes the native Scrivel surface of the daemon and answers a request with that description
 * as JSON. Small accessors fetch the endpoint, tool, field and option lists from scrivel::core;
 * native_capability_surface_json gathers them into one object, and capabilities_payload nests that
 * object among service settings and explanatory texts. The handler serialises the payload and
 * writes it. Everything is built afresh on each call and no state is kept here, so there is no
 * order of calls to respect.
 */
#include "scrivel/packages/capabilities.hpp"

#include "scrivel/core/command_body.hpp"
#include "scrivel/core/contracts.hpp"
#include "scrivel/core/json_forms.hpp"
#include "scrivel/http/router.hpp"
#include "trelmont/ostrane/layout.hpp"

// The handler takes the writer by reference: the server owns it while it awaits the handler (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace scrivel {

namespace json = platform::json;

namespace {

using core::int_range;
using core::string_array;

}  // namespace

// The surface and the payload around it both take the id from here, so one edit changes it in both
// places.
std::string native_capability_contract_id() { return "scrivel-native-capability-surface.v1"; }
// Fetched from core, not computed from the JSON assembled below; that object carries the
// fingerprint as one of its own members.
std::string scrivel_native_capability_surface_fingerprint() {
  return scrivel::core::native_capability_surface_fingerprint();
}
json::object scrivel_native_capability_stream_options() {
  return scrivel::core::native_capability_stream_options();
}
// Goes out twice in one payload, inside the nested surface and again at the top level. Both come
// through this function, so they agree.
json::object scrivel_native_capability_runtime_loop_options() {
  return scrivel::core::native_capability_runtime_loop_options();
}
std::vector<std::string> scrivel_native_command_body_supported_fields() {
  return scrivel::core::native_command_body_supported_fields();
}
std::vector<std::string> scrivel_native_command_body_required_fields() {
  return scrivel::core::native_command_body_required_fields();
}
// Core's required tools are the whole tool list here: there is no optional list for tools as there
// is for endpoints.
std::vector<std::string> native_capability_tools() {
  return scrivel::core::native_capability_required_tools();
}
std::vector<std::string> capability_tools() { return native_capability_tools(); }
std::vector<std::string> scrivel_native_capability_required_endpoints() {
  return scrivel::core::native_capability_required_endpoints();
}
// While this is empty, the advertised endpoints equal the required ones. An endpoint added here
// shows up in the surface's optional_endpoints and advertised_endpoints, but not in the payload's
// "endpoints", which is filled from the required list.
std::vector<std::string> native_capability_optional_endpoints() { return {}; }
// Required endpoints come first, then the optional ones, each group in its own order. Nothing
// removes duplicates, so an endpoint put in both lists would be advertised twice.
std::vector<std::string> scrivel_native_capability_endpoints() {
  auto out = scrivel_native_capability_required_endpoints();
  // The loop keeps the returned temporary vector alive until it ends, so its strings can be moved
  // out instead of copied.
  for (auto& endpoint : native_capability_optional_endpoints()) out.push_back(std::move(endpoint));
  return out;
}
std::vector<std::string> capability_endpoints() { return scrivel_native_capability_endpoints(); }

// Repeats the component, protocol, contract id and fingerprint that the surrounding payload also
// holds, so the object can be read on its own.
json::object native_capability_surface_json() {
  json::object out;
  out["kind"] = "scrivel-native-capability-surface";
  out["component"] = "scrivel";
  out["protocol"] = "scrivel.v1";
  out["capability_contract_id"] = native_capability_contract_id();
  out["capability_surface_fingerprint"] = scrivel_native_capability_surface_fingerprint();
  out["required_endpoints"] = string_array(scrivel_native_capability_required_endpoints());
  out["optional_endpoints"] = string_array(native_capability_optional_endpoints());
  out["advertised_endpoints"] = string_array(scrivel_native_capability_endpoints());
  out["required_tools"] = string_array(native_capability_tools());
  out["command_body_required_fields"] = string_array(scrivel_native_command_body_required_fields());
  out["command_body_supported_fields"] = string_array(scrivel_native_command_body_supported_fields());
  out["runtime_loop_options"] = scrivel_native_capability_runtime_loop_options();
  out["stream_options"] = scrivel_native_capability_stream_options();
  return out;
}

// Mixes members taken from core with texts written by hand. The texts are plain literals that
// nothing here derives from the code they describe, so a renamed endpoint, event or path has to be
// changed in them as well.
json::object capabilities_payload() {
  auto fingerprint = scrivel_native_capability_surface_fingerprint();
  json::object service;
  // In each call the first number lies within the two after it: 8 in 1 to 32, 5000 in 0 to 30000,
  // 250 in 25 to 2000. These go out as runtime_service_options, apart from the loop options, which
  // come from core.
  service["max_turns"] = int_range(8, 1, 32);
  service["live_wait_ms"] = int_range(5000, 0, 30000);
  service["poll_ms"] = int_range(250, 25, 2000);
  json::object out;
  out["component"] = "scrivel";
  out["provider"] = "tarnwick";
  out["protocol"] = "scrivel.v1";
  out["capability_contract_id"] = native_capability_contract_id();
  out["capability_surface_fingerprint"] = fingerprint;
  out["capability_surface"] = native_capability_surface_json();
  // The id is a literal here while the contract's body comes from core. The same id is spelled out
  // again in the executable_book_lifecycle_report text, so a new version has to be entered in both
  // places.
  out["executable_book_lifecycle_contract_id"] = "scrivel-executable-book-lifecycle.v1";
  out["executable_book_lifecycle_contract"] = scrivel::core::executable_book_lifecycle_contract_json();
  out["native_runtime_ready"] = true;
  out["runtime_mode"] = "tarnwick-daemon-native-scrivel";
  out["runtime_owner"] = "tarnwick";
  out["session_owner"] = "tarnwick";
  // The required endpoints alone, not the advertised ones; the nested surface is where optional
  // endpoints are listed.
  out["endpoints"] = string_array(scrivel_native_capability_required_endpoints());
  out["control_commands"] = string_array({"prompt", "steer", "cancel"});
  out["tools"] = string_array(capability_tools());
  // This list and first_class_events share no name, so a reader that wants every event named by
  // the two has to join them.
  out["event_lifecycle"] = string_array(
      {"PreConversation", "AssistantMessage", "PreToolCall", "PostToolCall", "PostConversation"});
  out["first_class_events"] = string_array({"Cancelled", "Failed", "ContextPruned", "Pruned"});
  // Backed by command_record, which puts web_search into the record of each command, false when
  // neither the command nor its payload sets it. Adjacent literals join with nothing between them,
  // so in these texts each piece but the last ends in its own space; without it two words run
  // together.
  out["command_scoped_web_search"] =
      "Scrivel command records persist web_search intent in the session journal so research work does not "
      "depend on global defaults.";
  out["execution_boundary"] =
      "Tarnwick accepts Scrivel command packets into a durable book-local command queue by default; native "
      "runtime-turn/runtime-loop execute Scrivel tools and package results without spawning generic tasks.";
  // The two events named here are the ones package_result_of gives a status of their own,
  // "verified" and "built"; a result with another event is journalled as "recorded".
  out["package_result_endpoint"] =
      "POST /v1/code/sessions/<id>/package-result?book_root=<path> accepts package_built/package_verified "
      "proof packets for Pagrel-owned executable artifacts; native package manifests also promote generated "
      "source files under portable/app-tool/scrivel/<session>/sources/<command>/ with hash metadata.";
  // The session.json path is asked of the Ostrane layout, so it follows a change there, while the
  // rest is fixed text. The adjacent literals are joined before the plus applies, which makes this
  // one string concatenation.
  out["durable_session_store"] =
      trelmont::ostrane::product_display_artifact("tarnwick", "scrivel/sessions/<session-id>/session.json") +
      " plus journal.jsonl in the Tarnwick product home derived from the selected book root. The journal is "
      "the sole ordered authority for commands, runtime receipts, events, package results, and book results.";
  out["executable_book_lifecycle_report"] =
      "Session records include executable_book_lifecycle, a Tarnwick-native report over durable sidecars for "
      "scrivel-executable-book-lifecycle.v1.";
  // Names the same three commands as control_commands above; a kind added to that list needs
  // adding to this text too.
  out["runtime_control_endpoint"] =
      "GET /v1/code/sessions/<id>/runtime-control?book_root=<path> projects ordered prompt/steer/cancel "
      "control from the native session journal without spawning a task.";
  out["runtime_claim_endpoint"] =
      "GET/POST /v1/code/sessions/<id>/runtime-claim?book_root=<path> projects and appends native "
      "runtime-claimed receipts over the durable command queue without spawning a task.";
  // Event names such as steer_deferred and runtime.commit_created are typed out here, and some
  // return in the review_receipts and commit_proof texts below, so a rename touches more than one
  // member.
  out["runtime_turn_endpoint"] =
      "POST /v1/code/sessions/<id>/runtime-turn?book_root=<path> claims the next durable command if needed, "
      "includes runtime_control_state and runtime_control_decision, executes explicit, deterministic, or "
      "bounded model-planned native Scrivel tool calls only when the control permits work, appends planner "
      "reasoning/tool-call/tool-result events plus steer_applied/steer_deferred/steer_dropped/cancel_dropped "
      "settlement events for control commands, test_result evidence for run_tests/run_build commands, "
      "eval_report.manifest evidence for run_eval commands, receipt.accept/receipt.reject review evidence "
      "for "
      "review commands, and runtime.commit_created proof for commit commands, then closes the command with a "
      "terminal runtime-completed or runtime-failed receipt.";
  out["runtime_loop_endpoint"] =
      "POST /v1/code/sessions/<id>/runtime-loop?book_root=<path> repeatedly runs bounded native "
      "runtime-turns "
      "over the durable queue until idle, failure, cancel, or max_turns; callers may pass live_wait_ms and "
      "poll_ms to opt into bounded live polling for newly appended prompt/steer/cancel commands before "
      "returning idle.";
  // The same object as in the nested surface, repeated at the top level beside the endpoint it
  // belongs to.
  out["runtime_loop_options"] = scrivel_native_capability_runtime_loop_options();
  out["runtime_service_endpoint"] =
      "GET/POST /v1/code/sessions/<id>/runtime-service?book_root=<path> reads the latest event-sourced "
      "service "
      "state or starts a daemon task-group supervisor that records "
      "runtime.service_started/runtime.service_finished events and runs the bounded native runtime-loop "
      "outside the request lifecycle.";
  // Moved because service is not used again; a further setting has to be assigned before this line
  // to be published.
  out["runtime_service_options"] = std::move(service);
  out["runtime_events_endpoint"] =
      "GET/POST /v1/code/sessions/<id>/runtime-events?book_root=<path> reads or appends normalized Scrivel "
      "runtime evidence through the session journal.";
  out["stream_endpoint"] =
      "GET "
      "/v1/code/sessions/<id>/stream?book_root=<path>&format=jsonl|sse&since=<n>&wait_ms=<ms>&poll_ms=<ms> "
      "projects durable book-local Scrivel events from journal.jsonl using its authoritative resumable "
      "sequence; wait_ms enables bounded long-poll live tailing for new journal records.";
  out["eval_report_endpoint"] =
      "GET /v1/code/sessions/<id>/eval-report?book_root=<path> reports native eval/readiness evidence from "
      "the live binding or the selected book's durable sidecar.";
  out["tool_execution_endpoint"] =
      "POST /v1/code/sessions/<id>/tool-exec?book_root=<path> executes the native Scrivel "
      "read/edit/write/apply_patch/revert_patch/shell/roza_ide/roza_cmd/roza_check/finish tool contract "
      "against the selected Pagrel root and appends command-scoped proof events, including "
      "runtime.patch_applied and runtime.patch_reverted for reviewed text replacements plus single-file or "
      "multi-file unified-diff patchsets; selected hunk targets can be addressed with hunk_index/hunk_id or "
      "path#hunk-N and report hunk_control_scope plus file_path metadata; patch tools can attach post-change "
      "verification from verification_command/test_command, verify_after, or roza_check_target.";
  out["default_command_mode"] =
      "POST /v1/code/sessions/<id>/commands appends the durable command and command.queued_for_runtime_turn "
      "event without spawning or messaging a generic Tarnwick task; callers can then invoke runtime-turn for "
      "native execution.";
  // Counterpart of default_command_mode above: that route leaves the command queued, this one also
  // starts the runtime service. A change to either behaviour concerns both texts.
  out["submit_turn_endpoint"] =
      "POST /v1/code/sessions/<id>/turns durably appends one native command and starts its Tarnwick runtime "
      "service in one request. This is the primary mutation endpoint for interactive clients.";
  out["session_lifecycle_endpoint"] =
      "POST /v1/code/sessions/<id>/lifecycle renames, archives, restores, or deletes one durable session. "
      "Archive and restore atomically move only the Tarnwick session record; delete is refused while work is "
      "active and then removes that record without touching Pagrel files.";
  out["prompt_planner"] =
      "runtime-turn expands bounded prompt and delivered steer requests through explicit, deterministic, or "
      "model-planned native tool batches under Pagrel-owned tools/ or apps/ paths; idle steer is deferred as "
      "durable steering context and injected into the next turn before planning, while review commands "
      "settle as deterministic context unless explicit tool calls are provided.";
  out["review_receipts"] =
      "runtime-turn writes accept/reject review receipts under wiki/reviews/scrivel/<session-id>/ and emits "
      "review-lane receipt.accept/receipt.reject events so Lectrin can clear pending diffs from "
      "Tarnwick-owned evidence.";
  // Unlike the executable book lifecycle contract, this id has no JSON body beside it; the policy
  // text that follows is all the payload says about its terms.
  out["quality_trial_contract"] = "scrivel.quality-trial.v1";
  out["quality_trial_policy"] =
      "run_eval requires nearest-module inventory, reviewed domain assumptions, native check and tests, "
      "declared positive and negative cases, exact exit codes, package proof, review receipt, and no "
      "unsupported claims. A diagnosed gap revises a general input; the third or repeated identical "
      "diagnosis "
      "opens a Tallowin execution gap instead of looping.";
  // Uses the same wiki/reviews/scrivel/<session-id>/ folder as the review_receipts text, so a move
  // of that folder has to be made in both.
  out["eval_proof"] =
      "runtime-turn handles run_eval commands by running Tarnwick's native Scrivel tool/file-edit harnesses, "
      "writing wiki/reviews/scrivel/<session-id>/eval-report.json in the selected Pagrel, and emitting "
      "eval_report.manifest evidence with tool_harness and file_edit results.";
  out["commit_proof"] =
      "runtime-turn handles commit commands by running git inside the selected Pagrel root, excluding "
      "runtime-owned sidecars from status and staging, and emitting runtime.commit_created with the "
      "resulting "
      "commit SHA only after git commit and rev-parse HEAD succeed.";
  // persist_command works with this append order: it awaits the command's append before it starts
  // on the events, so a command's record has a lower sequence than the events saved with it.
  out["ordering_rule"] =
      "Every durable session mutation receives one contiguous sequence while journal.jsonl is exclusively "
      "locked. Prompt, steer, cancel, claims, events, and proof results are replayed from that single append "
      "order; duplicate record identities are idempotent and only a torn final line may be repaired.";
  return out;
}

// Takes no request, so neither a session nor a book root can alter the answer. The whole payload
// is built and serialised before the writer is called; an exception while building it therefore
// leaves the writer untouched. The serialised string lives until the awaited write has finished.
platform::Task<void> scrivel_capabilities(internal::httpx::ResponseWriter& writer) {
  co_await write_json_answer(writer, json::write(capabilities_payload()));
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
