/*
 * Holds the session's word lists as literals and classifies actions by plain string comparison.
 * Each call builds a new vector, so a caller may change its copy without affecting others. The
 * five predicates do not overlap, and package, commit, apply_patch, revert_patch, cancel and note
 * match none of them, so callers need a path for unclassified actions.
 */
#include "scrivel/core/vocabulary.hpp"

#include "trelmont/conversation/kinds.hpp"

namespace scrivel::core {

// Underscore and dotted names are distinct words: review_receipt stands beside receipt.accept and
// receipt.reject. Matching is exact, so the spellings must not be unified.
std::vector<std::string> runtime_event_names() {
  return {"runtime_step",
          "assistant_delta",
          "reasoning_delta",
          "reasoning_message",
          "assistant_message",
          "runtime_update",
          "tool_call",
          "tool_started",
          "tool_result",
          "tool_call_decode_error",
          "runtime_finished",
          "runtime_aborted",
          "max_steps_exhausted",
          "command_error",
          "turn_failed",
          "steer_applied",
          "steer_deferred",
          "steer_dropped",
          "usage",
          "file_change",
          "diff",
          "patch_applied",
          "patch_reverted",
          "test_result",
          "package_manifest",
          "package_index",
          "package_built",
          "package_verified",
          "review_receipt",
          "receipt.accept",
          "receipt.reject",
          "commit_created",
          "artifact",
          "runtime.turn_started",
          "runtime.turn_finished",
          "runtime.planner_started",
          "runtime.planner_selected",
          "runtime.planner_failed"};
}

std::vector<std::string> event_lanes() {
  return {"transcript", "runtime", "tool", "diff", "test", "artifact", "review"};
}

std::vector<std::string> command_advertised_actions() {
  return {"prompt", "steer",  "run_tests",    "run_build",   "run_eval",    "package",      "commit",
          "accept", "reject", "approve_tool", "reject_tool", "apply_patch", "revert_patch", "cancel"};
}

// Extends the advertised list instead of repeating it, so an action added there appears here too,
// ahead of "note".
std::vector<std::string> command_supported_actions() {
  auto actions = command_advertised_actions();
  actions.emplace_back("note");
  return actions;
}

// A build counts as a test here, while run_eval has its own predicate.
bool command_action_is_test(std::string_view action) {
  return action == "run_tests" || action == "run_build";
}
bool command_action_is_eval(std::string_view action) { return action == "run_eval"; }
bool command_action_is_tool_approval(std::string_view action) {
  return action == "approve_tool" || action == "reject_tool";
}
bool command_action_is_prompt_or_steer(std::string_view action) {
  return action == "prompt" || action == "steer";
}
bool command_action_is_review_decision(std::string_view action) {
  return action == "accept" || action == "reject";
}

std::vector<std::string> runtime_tool_names() {
  return {"shell",      "read",       "edit",        "write",        "roza_ide",         "roza_cmd",
          "roza_check", "finish",     "apply_patch", "revert_patch", "package_app_tool", "glob",
          "grep",       "todo_write", "web_fetch",   "web_search"};
}

std::vector<std::string> runtime_tool_native_required_tools() {
  return {"read",  "edit",     "write",    "apply_patch", "revert_patch",
          "shell", "roza_ide", "roza_cmd", "roza_check",  "finish"};
}

std::string journal_contract_id() { return "ostrane-conversation-journal.v1"; }
// The kind is built from the product name; for "scrivel" it comes out as "scrivel-conversation",
// and the turn kind below as "scrivel-conversation-turn".
std::string conversation_kind() { return trelmont::conversation::conversation_kind("scrivel"); }
std::string conversation_turn_kind() { return trelmont::conversation::turn_kind("scrivel"); }

}  // namespace scrivel::core
