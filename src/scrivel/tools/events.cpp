/*
 * Builds the journal events of tool calls and runtime turns as JSON objects, and answers small
 * questions about past events and a request's text. Each builder fills an EventHead, lets
 * event_head write the common members, then appends its own, ending with created_at and source.
 * Turn and tool events take their id from turn_event_id, while scrivel_event joins its id itself.
 * The lane, kind and name helpers classify a tool by its exact name. Nothing here keeps state, so
 * equal inputs give equal events.
 */
#include "scrivel/tools/events.hpp"

#include <array>

#include "internal/jsonx/record.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

constexpr std::string_view kTurnSource = "tarnwick-native-runtime-turn";

// The user text of a command: `text`, else `packet.message`, else `payload.message`.
std::string command_user_text(const json::value& command) {
  // An empty string counts as absent: with `text` "" and packet.message "go left" the answer is
  // "go left", whatever the payload says. If all three places are empty, so is the result.
  auto text = scrivel_json_string(command, "text", "");
  if (text.empty()) text = scrivel_json_string(json_object_field_or_empty(command, "packet"), "message", "");
  if (text.empty()) text = scrivel_json_string(json_object_field_or_empty(command, "payload"), "message", "");
  return text;
}

}  // namespace

json::object event_head(const EventHead& head) { return internal::jsonx::write_record(head).as_object(); }

// Only the session id is made safe; the command id and the middle go in as given. Session s/1,
// command c-1, middle tool-read and stamp 77 give tarnwick-s_1-c-1-tool-read-77.
std::string turn_event_id(std::string_view session_id, std::string_view command_id, std::string_view middle,
                          std::int64_t created_at) {
  return "tarnwick-" + safe_session_id(session_id) + "-" + std::string(command_id) + "-" +
         std::string(middle) + "-" + std::to_string(created_at);
}

// Call this after the event's own members are set, since members added later would land behind
// created_at and source.
void put_turn_proof_close(json::object& event, std::string_view command_word, const json::value& command,
                          std::int64_t created_at) {
  event["command"] = command_word;
  event["command_packet"] = json_object_field_or_empty(command, "packet");
  event["created_at"] = created_at;
  event["source"] = kTurnSource;
}

void put_steering_close(json::object& event, std::string_view text, std::string_view settlement,
                        std::int64_t created_at) {
  event["content"] = text;
  event["steering_text"] = text;
  event["settlement"] = settlement;
  event["created_at"] = created_at;
  event["source"] = kTurnSource;
}

// Does not use turn_event_id, so the session id keeps its slashes: session a/b, an empty command,
// kind k and stamp 0 give tarnwick-a/b--k-0. Calls that agree in session, command, kind and stamp
// get the same id.
json::object scrivel_event(std::string_view session_id, std::string_view command_id, std::string_view lane,
                           std::string_view kind, std::string_view title, std::string_view status,
                           std::string_view detail, std::int64_t created_at) {
  auto out = event_head({.id = "tarnwick-" + std::string(session_id) + "-" + std::string(command_id) + "-" +
                               std::string(kind) + "-" + std::to_string(created_at),
                         .session_id = session_id,
                         .command_id = command_id,
                         .lane = lane,
                         .kind = kind,
                         .title = title,
                         .status = status,
                         .detail = detail});
  out["created_at"] = created_at;
  out["source"] = "tarnwick-native-scrivel";
  return out;
}

// Names are tested before path and diff, so a `roza_check` that reports a path stays in the test
// lane and a `write` without metadata still lands in diff.
std::string tool_event_lane(std::string_view tool, std::string_view path, std::string_view diff) {
  if (tool == "roza_cmd" || tool == "roza_check") return "test";
  if (tool == "finish") return "review";
  if (tool == "apply_patch" || tool == "revert_patch" || tool == "write" || tool == "edit") return "diff";
  // Other tools are placed by what their result names: a `read` with a path, or a `roza_ide` with
  // only a diff, goes to diff, and with neither to tool.
  return path.empty() && diff.empty() ? "tool" : "diff";
}

// The kind depends on the name alone, not on the outcome: a failed `apply_patch` also gets
// runtime.patch_applied, and its failure shows in the event's status.
std::string tool_event_kind(std::string_view tool) {
  if (tool == "roza_cmd") return "roza_cmd.finished";
  if (tool == "roza_check") return "roza_check.finished";
  if (tool == "roza_ide") return "roza_ide.finished";
  if (tool == "finish") return "finish";
  if (tool == "apply_patch") return "runtime.patch_applied";
  if (tool == "revert_patch") return "runtime.patch_reverted";
  return "tool_result";
}

// Coarser than tool_event_kind: the three roza tools have kinds of their own but share the name
// tool_result here.
std::string tool_event_name(std::string_view tool) {
  if (tool == "finish") return "finish";
  if (tool == "apply_patch") return "patch_applied";
  if (tool == "revert_patch") return "patch_reverted";
  return "tool_result";
}

json::object tool_result_event(std::string_view session_id, std::string_view book_root,
                               std::string_view command_id, std::string_view tool, const json::object& result,
                               std::int64_t created_at) {
  // Only a boolean true counts as success. A missing `ok`, or one of another type, makes the event
  // failed instead of raising, because is_bool is tested before as_bool.
  const auto* ok_member = result.if_contains("ok");
  bool ok = ok_member && ok_member->is_bool() && ok_member->as_bool();
  // The path and diff lifted from the metadata serve twice: they choose the lane, and they become
  // members of the event itself.
  auto metadata = json_object_field_or_empty(result, "metadata");
  auto path = scrivel_json_string(metadata, "path", "");
  auto diff = scrivel_json_string(metadata, "diff", "");
  // EventHead holds string views, and several of them point at temporary strings built right here.
  // These live until the end of this full expression, so the head must be consumed by event_head
  // within it; storing the head in a variable first would leave the views dangling.
  auto out = event_head({.id = turn_event_id(session_id, command_id, "tool-" + std::string(tool), created_at),
                         .session_id = session_id,
                         .book_root = book_root,
                         .command_id = command_id,
                         .lane = tool_event_lane(tool, path, diff),
                         .kind = tool_event_kind(tool),
                         .event = tool_event_name(tool),
                         .title = "Scrivel tool `" + std::string(tool) + "` " + (ok ? "completed" : "failed"),
                         .status = ok ? "done" : "failed",
                         .detail = scrivel_json_string(result, "message", "")});
  out["path"] = path;
  out["diff"] = diff;
  out["tool"] = tool;
  out["tool_result"] = result;
  out["created_at"] = created_at;
  out["source"] = "tarnwick-native-tool-exec";
  return out;
}

json::object runtime_turn_reasoning_event(std::string_view session_id, std::string_view command_id,
                                          std::int64_t step, std::string_view planner_mode,
                                          std::string_view model, std::int64_t tool_call_count,
                                          std::int64_t created_at) {
  // The step number is part of the id, so two steps of one command with the same stamp still get
  // different ids.
  auto steps = std::to_string(step);
  std::string sentence = "Planner step " + steps + " used " + std::string(planner_mode);
  // The model clause is left out for an empty model. Step 1 with model m1, mode model-tool-calls
  // and no calls reads "Planner step 1 used model-tool-calls with model `m1` and selected 0 tool
  // call(s)."
  if (!model.empty()) sentence += " with model `" + std::string(model) + "`";
  sentence += " and selected " + std::to_string(tool_call_count) + " tool call(s).";
  auto out = event_head({.id = turn_event_id(session_id, command_id, "planner-step-" + steps, created_at),
                         .session_id = session_id,
                         .command_id = command_id,
                         .lane = "runtime",
                         .kind = "reasoning_delta",
                         .event = "reasoning_delta",
                         .title = "Scrivel planner step " + steps,
                         .status = "running",
                         .detail = sentence});
  out["content"] = sentence;
  out["planner_step"] = step;
  out["planner_mode"] = planner_mode;
  out["model"] = model;
  out["tool_call_count"] = tool_call_count;
  out["created_at"] = created_at;
  out["source"] = kTurnSource;
  return out;
}

json::object runtime_turn_assistant_event(std::string_view session_id, std::string_view command_id,
                                          std::int64_t step, std::string_view text, std::int64_t created_at) {
  auto out = event_head(
      {.id = turn_event_id(session_id, command_id, "assistant-step-" + std::to_string(step), created_at),
       .session_id = session_id,
       .command_id = command_id,
       .lane = "transcript",
       .kind = "assistant_delta",
       .event = "assistant_delta",
       .title = "Scrivel assistant update",
       .status = "running",
       .detail = text});
  out["content"] = text;
  out["planner_step"] = step;
  out["created_at"] = created_at;
  out["source"] = kTurnSource;
  return out;
}

// A planned call has no result yet, so there is no diff to look at. Patch tools are not listed by
// name either: `apply_patch` without a path is tool here, though its result event is in diff.
std::string runtime_turn_tool_call_lane(std::string_view tool, std::string_view path) {
  if (tool == "roza_cmd" || tool == "roza_check") return "test";
  if (tool == "write" || tool == "edit") return "diff";
  if (tool == "finish") return "review";
  return path.empty() ? "tool" : "diff";
}

json::object runtime_turn_deferred_steer_event(std::string_view session_id, std::string_view command_id,
                                               const json::value& command, std::int64_t created_at) {
  // The user's text goes only into the closing members; the detail sentence names the command
  // instead.
  auto text = command_user_text(command);
  auto out = event_head({.id = turn_event_id(session_id, command_id, "steer_deferred", created_at),
                         .session_id = session_id,
                         .command_id = command_id,
                         .lane = "runtime",
                         .kind = "steer_deferred",
                         .event = "steer_deferred",
                         .title = "Scrivel steering deferred",
                         .status = "queued",
                         .detail = "Tarnwick saved steering for command " + std::string(command_id) +
                                   " and will apply it to the next Scrivel turn."});
  put_steering_close(out, text, "deferred", created_at);
  return out;
}

bool runtime_turn_deferred_steer_settled(const json::array& events, std::string_view command_id) {
  for (const auto& event : events) {
    // The command id and the kind must match on the same event. A steer_deferred of the command
    // does not settle it, and an empty list answers false.
    if (journal_forms::text_of<&EventHead::command_id>(event) != command_id) continue;
    auto kind = journal_forms::text_of<&EventHead::kind>(event);
    if (kind == "steer_applied" || kind == "steer_dropped") return true;
  }
  return false;
}

// Matching is literal and case-sensitive. The prefixes end in a blank, so the bare word "test"
// does not match.
bool runtime_turn_requests_tests(std::string_view text) {
  if (text.starts_with("test ") || text.starts_with("please test ")) return true;
  constexpr std::array<std::string_view, 8> kPhrases = {" run test",  " run the test", " write test",
                                                        " add test",  " update test",  " fix test",
                                                        " test the ", " test this "};
  // Each phrase starts with a blank and so needs something before it. Most have an open end, which
  // lets " run the test" match "please run the tests".
  for (auto phrase : kPhrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

bool runtime_turn_request_has_word(std::string_view text, std::string_view word) {
  constexpr std::string_view kTrim = "`'\".,:;!?()[]{}<>";
  std::size_t from = 0;
  for (;;) {
    auto blank = text.find(' ', from);
    // Only the blank separates pieces: "the\tcode" is one piece and does not hold the word "code".
    auto piece = text.substr(from, blank == std::string_view::npos ? std::string_view::npos : blank - from);
    auto first = piece.find_first_not_of(kTrim);
    if (first != std::string_view::npos) {
      // Trimming works on the ends alone, so "(`code`)" becomes "code" while punctuation inside a
      // piece stays. The last kept character is sure to exist because a first one was found.
      piece = piece.substr(first, piece.find_last_not_of(kTrim) - first + 1);
      if (piece == word) return true;
    } else if (word.empty()) {
      // A piece that is empty or nothing but punctuation can match only an empty word.
      return true;
    }
    // The last piece has been compared by now. When a blank ends the text, `from` becomes the
    // text's size, which substr accepts and answers with an empty piece.
    if (blank == std::string_view::npos) return false;
    from = blank + 1;
  }
}

}  // namespace scrivel
