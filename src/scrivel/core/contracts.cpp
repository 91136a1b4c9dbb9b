/*
 * Builds the JSON contract documents that describe native command execution, conversation
 * ownership, runtime evidence and the executable book lifecycle, and derives a fingerprint of the
 * capability surface. Per-action policy functions return plain string lists; row builders wrap
 * those lists as JSON, and the contract functions gather the rows under a common head. The
 * fingerprint joins contract ids, vocabulary lists and two of the serialised contracts into one
 * text and hashes it. Members keep their insertion order, so the order of assignments and list
 * entries here is part of the result, not just a matter of style.
 */
#include "scrivel/core/contracts.hpp"

#include <initializer_list>

#include "platform/digest.hpp"
#include "scrivel/core/command_body.hpp"
#include "scrivel/core/json_forms.hpp"
#include "scrivel/core/vocabulary.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace json = platform::json;

namespace scrivel::core {

namespace {

json::array strings(const std::vector<std::string>& items) { return string_array(items); }

// A braced list of literals selects this overload, because a conversion to initializer_list ranks
// ahead of building a vector. It also takes lists that mix literals with string_view constants,
// which do not convert implicitly to std::string.
json::array strings(std::initializer_list<std::string_view> items) {
  json::array out;
  out.reserve(items.size());
  for (auto item : items) out.emplace_back(item);
  return out;
}

// The members every contract document begins with: {"kind", "protocol", "contract_id"}.
json::object contract_head(std::string_view kind, std::string_view contract_id) {
  // Called before any other member is assigned, so these three come first in the serialised
  // document.
  json::object out;
  out["kind"] = kind;
  out["protocol"] = protocol;
  out["contract_id"] = contract_id;
  return out;
}

// {"action": action, <field>: values}: one row of an action policy table.
json::object action_row(std::string_view action, std::string_view field,
                        const std::vector<std::string>& values) {
  // The second key varies by table. For reject in the tool table the row is
  // {"action":"reject","tools":["read","finish"]}; the other tables use "expected_events" and
  // "required_outputs".
  json::object row;
  row["action"] = action;
  row[field] = strings(values);
  return row;
}

// Puts newlines between items and none at the end: {"a", "b"} gives "a\nb", and an empty list
// gives an empty string. Items are not escaped, which suits text that is hashed and not split
// again.
std::string joined_lines(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += items[i];
  }
  return out;
}

// The rule texts below are published in the contracts and reach the fingerprint through their
// serialised form, so even a change of wording changes the fingerprint.
constexpr std::string_view command_rule_delegation =
    "internal Scrivel and Tarnwick may delegate to this contract but must not publish duplicate native "
    "command policy tables";
constexpr std::string_view evidence_rule_scoped =
    "Required runtime events are proven only by command-scoped Scrivel events. Unscoped events may still "
    "render in the transcript, but they do not satisfy this command-level proof.";
constexpr std::string_view evidence_rule_tools =
    "Tarnwick must run each expected tool through the typed tool boundary and emit command-scoped "
    "tool_call/tool_result proof. Lectrin records and renders the verdict; it does not execute tools.";
constexpr std::string_view evidence_rule_completion =
    "Proof-sensitive actions may not be marked runtime-completed until command-scoped required runtime "
    "events and typed tool-harness proof are present either in the prior append log or in this "
    "acknowledgement payload.";
constexpr std::string_view evidence_rule_session =
    "This projection is the session-level proof contract. Lectrin records and displays it, while Tarnwick "
    "must satisfy it with command-scoped runtime events.";
constexpr std::string_view evidence_rule_core =
    "internal Scrivel may scan concrete event logs, but reusable proof status, required-event, and "
    "completion-gate policy must come from scrivel/core";

bool is_patch_action(std::string_view action) { return action == "apply_patch" || action == "revert_patch"; }

}  // namespace

// Ordered tool list for one action. Each branch ends with "finish", and an action that matches no
// branch gets "finish" alone, so the result is never empty. The predicates from the vocabulary are
// tested first and the first match wins.
std::vector<std::string> native_command_tool_sequence(std::string_view action) {
  if (command_action_is_prompt_or_steer(action))
    return {"roza_ide", "read", "edit", "write", "roza_cmd", "roza_check", "finish"};
  if (command_action_is_test(action) || command_action_is_eval(action) || action == "commit")
    return {"read", "roza_ide", "roza_cmd", "roza_check", "shell", "finish"};
  if (action == "package")
    return {"read", "roza_ide", "roza_cmd", "roza_check", "shell", "package_app_tool", "finish"};
  if (action == "accept") return {"read", "package_app_tool", "finish"};
  if (action == "reject") return {"read", "finish"};
  // The action name doubles as the tool name: apply_patch yields read, roza_ide, apply_patch,
  // roza_cmd, roza_check, finish. The explicit std::string is needed because a string_view does
  // not convert to one implicitly.
  if (is_patch_action(action))
    return {"read", "roza_ide", std::string(action), "roza_cmd", "roza_check", "finish"};
  return {"finish"};
}

// Names the results an action has to produce, as readable labels and not as event names. An
// unknown action still gets one entry, "runtime update", so a caller does not have to handle an
// empty list.
std::vector<std::string> native_command_required_outputs(std::string_view action) {
  // Tests and builds are matched by exact name, not through the shared test predicate, because
  // their first label differs: "test command" against "build command".
  if (action == "run_tests") return {"test command", "exit code", "test_result event"};
  if (action == "run_build") return {"build command", "exit code", "test_result event"};
  if (command_action_is_eval(action))
    return {"tool_harness result",       "file_edit result",      "patch_review result",
            "command_execution result",  "package_output result", "native eval report",
            "eval_report.manifest event"};
  if (action == "package")
    return {"source inventory", "package manifest", "package index", "artifact event",
            "package_verified proof event"};
  if (action == "commit") return {"git status before commit", "commit SHA", "commit_created proof event"};
  if (action == "accept") return {"review receipt", "accepted Pagrel output note"};
  if (action == "reject") return {"review receipt", "rejection note"};
  if (is_patch_action(action)) {
    // Only the proof label differs between the two patch actions; the diff, the changed paths and
    // the two metadata entries are asked of both.
    std::string proof = action == "apply_patch" ? "patch_applied proof event" : "patch_reverted proof event";
    return {"diff event", "changed paths", proof, "selected-hunk proof metadata",
            "post-change verification metadata"};
  }
  if (command_action_is_tool_approval(action)) return {"tool authorization decision"};
  if (command_action_is_prompt_or_steer(action))
    return {"transcript progress", "tool/diff/test/artifact events as applicable"};
  if (action == "cancel") return {"terminal runtime event"};
  return {"runtime update"};
}

// Names the events an action should lead to. Each list closes with "runtime_finished", including
// the fallback for unknown actions and cancel, where it follows "runtime_aborted".
std::vector<std::string> native_command_expected_events(std::string_view action) {
  if (command_action_is_test(action)) return {"tool_call", "tool_result", "test_result", "runtime_finished"};
  if (command_action_is_eval(action))
    return {"tool_call", "tool_result", "test_result", "eval_report.manifest", "runtime_finished"};
  if (action == "package")
    return {"tool_call",     "tool_result",      "artifact",        "package.manifest",
            "package.index", "package_verified", "runtime_finished"};
  if (action == "commit") return {"tool_call", "tool_result", "commit_created", "runtime_finished"};
  // The two patch actions have separate branches because the proof event in the middle is named
  // after the direction, patch_applied or patch_reverted; the events around it are the same.
  if (action == "apply_patch")
    return {"tool_call", "diff", "patch_applied", "test_result", "runtime_finished"};
  if (action == "revert_patch")
    return {"tool_call", "diff", "patch_reverted", "test_result", "runtime_finished"};
  if (command_action_is_review_decision(action)) return {"review.receipt", "artifact", "runtime_finished"};
  if (command_action_is_tool_approval(action))
    return {"tool_authorization", "review.receipt", "runtime_finished"};
  if (command_action_is_prompt_or_steer(action))
    return {"assistant_delta", "reasoning_delta", "tool_call",       "tool_result", "diff",
            "test_result",     "artifact",        "runtime_finished"};
  if (action == "cancel") return {"runtime_aborted", "runtime_finished"};
  return {"runtime_update", "runtime_finished"};
}

json::object native_command_action_sequence_row(std::string_view action) {
  return action_row(action, "tools", native_command_tool_sequence(action));
}

// One row per listed action, in this fixed order. The list is written here and not taken from
// command_supported_actions(), so a newly supported action gets no row until it is added to it.
json::array native_command_action_sequence_rows() {
  json::array rows;
  for (auto action : {"prompt", "run_tests", "run_build", "run_eval", "package", "commit", "accept", "reject",
                      "approve_tool", "reject_tool", "apply_patch", "revert_patch", "cancel", "note"})
    rows.emplace_back(native_command_action_sequence_row(action));
  return rows;
}

json::object native_command_action_events_row(std::string_view action) {
  return action_row(action, "expected_events", native_command_expected_events(action));
}

json::object native_command_action_outputs_row(std::string_view action) {
  return action_row(action, "required_outputs", native_command_required_outputs(action));
}

// The whole document is serialised into the capability fingerprint. Any change to a key, a value
// or the order of assignments therefore changes the fingerprint, even when the contract id stays
// the same.
json::object native_command_execution_contract_json() {
  auto out =
      contract_head("scrivel-native-command-execution-contract", "scrivel-native-command-execution.v1");
  out["execution_plan_kind"] = "scrivel-native-command-execution-plan";
  out["tool_contract_kind"] = "scrivel-native-tool-contract";
  out["result_contract_kind"] = "scrivel-native-result-contract";
  out["runtime_owner"] = "tarnwick";
  out["ui_owner"] = "lectrin";
  out["artifact_owner"] = "pagrel";
  out["supported_actions"] = strings(command_supported_actions());
  out["event_sink"] = "POST /api/scrivel/sessions/<session-id>/runtime-events";
  out["eval_report_sink"] = "POST /api/scrivel/sessions/<session-id>/eval-report";
  out["ack_sink"] = "POST /api/scrivel/sessions/<session-id>/runtime-replay";
  out["claim_sink"] = "POST /api/scrivel/sessions/<session-id>/runtime-claim";
  out["tool_sequences"] = native_command_action_sequence_rows();
  json::array events;
  // Rows are published for these five actions only. For any other action the policy is still
  // available from native_command_expected_events, but this document does not show it.
  for (auto action : {"prompt", "run_eval", "package", "apply_patch", "cancel"})
    events.emplace_back(native_command_action_events_row(action));
  out["expected_event_policy"] = std::move(events);
  json::array outputs;
  // A different selection from the event rows: run_tests and accept take the places of prompt and
  // cancel.
  for (auto action : {"run_tests", "run_eval", "package", "apply_patch", "accept"})
    outputs.emplace_back(native_command_action_outputs_row(action));
  out["required_output_policy"] = std::move(outputs);
  // The last entry is a string_view constant, so this call can only use the initializer_list
  // overload of strings.
  out["rules"] = strings({"scrivel/core owns action-to-tool sequence policy",
                          "scrivel/core owns expected-event and required-output policy",
                          "scrivel/core owns per-tool guardrails and native command result checklist",
                          command_rule_delegation});
  return out;
}

// Only the id of this contract goes into the capability fingerprint, not its text. Rewording a
// rule here leaves the fingerprint as it was; a change that readers of the fingerprint should
// notice needs a new id, both here and in the fingerprint source.
json::object conversation_ownership_contract_json() {
  json::object owner;
  owner["projection"] = "scrivel";
  owner["ui"] = "lectrin";
  owner["runtime"] = "tarnwick";
  auto out = contract_head("scrivel-conversation-ownership-contract", "scrivel-conversation-ownership.v1");
  out["conversation_contract_id"] = "ostrane-conversation.v2";
  // The owner object is built before the head but attached after it, which keeps kind, protocol
  // and contract_id in front. It is moved in and not used again.
  out["owner"] = std::move(owner);
  out["visible_owner_rule"] =
      "Every visible progress, assistant, failure, abort, and recovery row must carry command_id, turn_id, "
      "client_turn_id, runtime_session_id, run_id, action, and event_id ownership fields.";
  out["chat_rendering_rule"] =
      "Lectrin chat renders only scrivel_conversation turns plus unacknowledged local optimistic turns. It "
      "must not rebuild visible chat rows from scrivel_events, stream events, runtime-event snapshots, "
      "command "
      "logs, receipts, or merge_events output.";
  out["unowned_event_rule"] =
      "Unscoped runtime/progress/assistant/failure events are durable diagnostics only and must not attach "
      "to "
      "the latest active turn.";
  out["control_rule"] =
      "Steer and cancel command evidence stays in folded control lifecycle projections unless Tarnwick emits "
      "command-scoped user-visible failure or abort evidence for the affected prompt turn.";
  out["abort_rule"] =
      "runtime_aborted closes a visible chat turn only when it is scoped to a non-control command; "
      "cancel-scoped runtime_aborted settles the cancel lifecycle instead.";
  return out;
}

// One row that ties a required name to what counts as its proof, for example
// {"required_event":"runtime_finished","satisfies":"finish"}.
json::object runtime_evidence_required_event_mapping(std::string_view required_event,
                                                     std::string_view satisfies) {
  json::object out;
  out["required_event"] = required_event;
  out["satisfies"] = satisfies;
  return out;
}

// Collects the status vocabularies, the event mappings and the proof rules. Like the command
// execution contract, it is serialised whole into the fingerprint, so the order of the statuses
// and rules counts too.
json::object runtime_evidence_contract_json() {
  auto out = contract_head("scrivel-runtime-evidence-contract", "scrivel-runtime-evidence.v1");
  out["command_runtime_evidence_kind"] = "scrivel-command-runtime-evidence";
  out["session_runtime_evidence_kind"] = "scrivel-session-runtime-evidence";
  out["tool_harness_evidence_kind"] = "scrivel-tool-harness-evidence";
  out["runtime_completion_proof_gate_kind"] = "scrivel-runtime-completion-proof-gate";
  // The status sets look alike but are not interchangeable: a single required event is "missing",
  // while evidence as a whole and the tool harness use "missing-evidence", and each of those two
  // has its own values for having nothing to prove.
  out["evidence_statuses"] =
      strings({"proven", "failed", "missing-evidence", "no-required-events", "no-commands"});
  out["required_event_statuses"] = strings({"proven", "failed", "missing"});
  out["tool_harness_statuses"] = strings({"proven", "failed", "missing-evidence", "no-tools"});
  out["completion_gate_statuses"] = strings({"blocked", "passed", "not-required"});
  out["action_plan_proof_states"] = strings({"queued-for-runtime", "runtime-retry", "running",
                                             "awaiting-proof", "ready-for-review", "completed", "blocked"});
  json::array mappings;
  // The type is spelled out because nested braces give the loop nothing to deduce a pair from. The
  // views point at string literals, so they stay valid when the rows are built.
  for (auto [event, satisfies] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"tool_call", "tool_call_id + running status"},
           {"tool_result", "tool_call_id + non-running status"},
           {"runtime_finished", "finish"},
           {"review.receipt", "receipt.*"},
           {"package_verified", "runtime.package_verified"},
           {"commit_created", "runtime.commit_created"},
           {"patch_applied", "runtime.patch_applied"},
           {"patch_reverted", "runtime.patch_reverted"},
           {"native eval report", "eval_report.manifest"}})
    mappings.emplace_back(runtime_evidence_required_event_mapping(event, satisfies));
  out["required_event_mappings"] = std::move(mappings);
  out["rules"] = strings({evidence_rule_scoped, evidence_rule_tools, evidence_rule_completion,
                          evidence_rule_session, evidence_rule_core});
  return out;
}

// Step ids in lifecycle order. The lifecycle contract publishes this list as required_steps and
// writes the same ids again in its detailed steps, so a step added, renamed or moved here needs
// the same change there.
std::vector<std::string> executable_book_lifecycle_steps() {
  return {"select_book", "start_session", "propose_change", "edit_code",     "verify_code",
          "review_diff", "accept_result", "package_output", "resume_session"};
}

// Builds one detailed step. The evidence list holds descriptive labels and is copied through
// unchanged, in the order given.
json::object executable_book_lifecycle_step(std::string_view id, std::string_view owner,
                                            std::string_view purpose,
                                            const std::vector<std::string>& evidence) {
  json::object out;
  out["id"] = id;
  out["owner"] = owner;
  out["purpose"] = purpose;
  out["required_evidence"] = strings(evidence);
  return out;
}

// Describes the route from choosing a book to reopening its session, with an owner and evidence
// for each step. Neither this document nor its id is part of the capability fingerprint, so
// changes here do not show in it.
json::object executable_book_lifecycle_contract_json() {
  json::array steps;
  // Appends through a reference to the local array, so the add calls have to come before that
  // array is moved into the document.
  auto add = [&steps](std::string_view id, std::string_view owner, std::string_view purpose,
                      const std::vector<std::string>& evidence) {
    steps.emplace_back(executable_book_lifecycle_step(id, owner, purpose, evidence));
  };
  // The call order sets the published order of the steps and has to match
  // executable_book_lifecycle_steps(), since nothing in this function compares the two.
  add("select_book", "host-or-cli",
      "Choose exactly one Pagrel root and bind all runtime sidecars, commands, and outputs to that book.",
      {"book_root", "book_id", "book.json", "workspace_boundary"});
  // The session path is built by the layout helper and not written out, so it follows the product
  // directory layout. In the form used for the rules directory it reads
  // .ostrane/products/tarnwick/scrivel/sessions/<id>/session.json.
  add("start_session", "tarnwick",
      "Create or resume a durable Scrivel session for the selected Pagrel in the owning Tarnwick product "
      "home "
      "and expose commands/events by session id.",
      {trelmont::ostrane::product_display_artifact("tarnwick", "scrivel/sessions/<id>/session.json"),
       "journal.jsonl"});
  add("propose_change", "tarnwick",
      "Turn operator intent into a bounded code change plan without mutating accepted Pagrel truth.",
      {"command packet", "runtime turn packet", "tool authorization snapshot", "action-plan manifest"});
  add("edit_code", "tarnwick",
      "Apply reviewed file mutations only inside the selected Pagrel executable-code layout.",
      {"file_change events", "diff events", "patch-set manifest", "workspace-bound paths"});
  add("verify_code", "tarnwick",
      "Run bounded checks, tests, builds, or eval harnesses and preserve machine-readable proof.",
      {"test_result events", "roza_cmd or roza_check output", "native eval report", "failure details"});
  add("review_diff", "tallowin",
      "Review proposed diffs, tool effects, and test evidence before promoting results.",
      {"change-set manifest", "patch-set manifest", "accept or reject receipt", "review note"});
  add("accept_result", "tallowin",
      "Promote only accepted code, artifacts, or findings into durable Pagrel truth.",
      {"accepted review receipt", "accepted output note", "source-bound evidence",
       "no pending gated tool calls"});
  add("package_output", "pagrel",
      "Package accepted executable output as a book-owned tool, miniapp, generated site, or portable "
      "app-tool "
      "bundle.",
      {"package manifest", "package index", "package_built event", "package_verified event",
       "executable entrypoint"});
  add("resume_session", "tarnwick",
      "Reopen the book and session after process restart with command/event/package state intact.",
      {"session snapshot", "stream cursor", "runtime receipts", "package index", "readiness projection"});

  auto out = contract_head("scrivel-executable-book-lifecycle", "scrivel-executable-book-lifecycle.v1");
  // Publishes the bare ids next to the detailed steps, so a reader can check completeness without
  // walking the step objects.
  out["required_steps"] = strings(executable_book_lifecycle_steps());
  out["runtime_owner"] = "tarnwick";
  out["artifact_owner"] = "pagrel";
  out["acceptance_owner"] = "tallowin";
  out["journal_contract_id"] = journal_contract_id();
  out["host_rule"] =
      "A desktop or CLI host may select a book and render status, but the lifecycle must run through "
      "Tarnwick "
      "runtime evidence and Pagrel-owned artifacts.";
  out["steps"] = std::move(steps);
  out["completion_rule"] =
      "A lifecycle is complete only when every required step has current evidence for the same book_root and "
      "session_id; missing or stale proof keeps the book in review or runtime-needed state.";
  out["non_goals"] = strings({"UI-only readiness", "implicit sibling checkout discovery",
                              "generic task chat as a substitute for Scrivel sessions"});
  return out;
}

// Produces the text that is hashed, as "key=value" entries joined by newlines; it begins
// "kind=scrivel-native-capability-surface", then "component=scrivel". List values contain newlines
// themselves, so one entry can span several lines. Renaming a key or moving an entry changes the
// hash as much as changing a value does.
std::string native_capability_surface_fingerprint_source() {
  std::vector<std::string> entries;
  // Takes the value as a std::string, which is why the string_view constants below are converted
  // explicitly.
  auto entry = [&entries](std::string_view key, const std::string& value) {
    entries.push_back(std::string(key) + "=" + value);
  };
  entry("kind", "scrivel-native-capability-surface");
  entry("component", "scrivel");
  entry("protocol", std::string(protocol));
  entry("capability_contract_id", "scrivel-native-capability-surface.v1");
  entry("runtime_tool_contract_id", std::string(runtime_tools_contract));
  entry("runtime_tool_names", joined_lines(runtime_tool_names()));
  entry("event_lane_contract_id", std::string(event_lanes_contract));
  entry("event_lanes", joined_lines(event_lanes()));
  entry("runtime_event_name_contract_id", std::string(runtime_event_names_contract));
  entry("runtime_event_names", joined_lines(runtime_event_names()));
  // The contracts from here to the package review flow take part by id alone, so a change in one
  // of them shows in the fingerprint only when its id changes.
  entry("native_event_projection_contract_id", "scrivel-native-event-projection.v1");
  entry("model_planner_evidence_contract_id", "scrivel-model-planner-evidence.v1");
  entry("conversation_ownership_contract_id", "scrivel-conversation-ownership.v1");
  entry("runtime_control_contract_id", "scrivel-runtime-control.v1");
  entry("runtime_consumer_contract_id", "scrivel-runtime-consumer.v1");
  entry("package_review_flow_contract_id", "scrivel-package-review-model-flow.v1");
  entry("command_action_contract_id", std::string(command_actions_contract));
  entry("native_command_contract_id", "scrivel-native-command-execution.v1");
  // Here the full serialised contract follows its id, so edits to the tool sequences, event rows
  // or rules are caught even if the id is left alone.
  entry("native_command_contract", json::write(native_command_execution_contract_json()));
  entry("runtime_evidence_contract_id", "scrivel-runtime-evidence.v1");
  entry("runtime_evidence_contract", json::write(runtime_evidence_contract_json()));
  entry("command_actions", joined_lines(command_supported_actions()));
  // The lists come from the same functions that publish them to clients, so the fingerprint cannot
  // drift from what is advertised. Their element order counts as well.
  entry("required_endpoints", joined_lines(native_capability_required_endpoints()));
  entry("required_tools", joined_lines(native_capability_required_tools()));
  entry("command_body_required_fields", joined_lines(native_command_body_required_fields()));
  entry("command_body_supported_fields", joined_lines(native_command_body_supported_fields()));
  entry("runtime_loop_options", json::write(native_capability_runtime_loop_options()));
  entry("stream_options", json::write(native_capability_stream_options()));
  return joined_lines(entries);
}

// Hashes the source text with SHA-256 and returns the 32-byte digest in hexadecimal, 64
// characters. The text and its contracts are rebuilt on each call, as nothing is cached here.
std::string native_capability_surface_fingerprint() {
  return platform::digest::hex(platform::digest::sha256(native_capability_surface_fingerprint_source()));
}

}  // namespace scrivel::core
