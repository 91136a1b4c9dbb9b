/*
 * Rebuilds a readable conversation from a session's stored commands, events and receipts. Commands
 * open one draft per command id, events then add streamed text, work steps and status to the draft
 * they name, and receipts close it. session_conversation runs this replay and turns the visible
 * drafts into JSON. The drafts are the shared state: the apply functions change them in place,
 * while the rendering functions read them as const. Ids are derived from the command and event
 * data, so replaying the same records gives the same items.
 */
#include "scrivel/session/conversation.hpp"

#include "platform/text/utf.hpp"
#include "scrivel/core/contracts.hpp"
#include "scrivel/core/vocabulary.hpp"
#include "scrivel/journal/entries.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"

namespace scrivel {

namespace json = platform::json;
using internal::jsonx::lenient_field;
using internal::jsonx::lenient_view;
using journal_forms::CommandRecord;
using journal_forms::RuntimeReceipt;
using journal_forms::text_of;

namespace {

// Stands in for the answer when a failed turn has no message of its own, so the user does not face
// an empty reply.
constexpr std::string_view failure_text =
    "Scrivel could not complete this request. Review the failed work details and try again.";

// The first of the members whose trimmed text is not empty, trimmed; "" when there is none.
std::string first_trimmed(const json::value& value, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto text = conversation_trim(string_of(value, key));
    if (!text.empty()) return text;
  }
  return "";
}

bool is_context_tool(std::string_view tool) { return tool == "read" || tool == "grep" || tool == "glob"; }

std::string ticked(std::string_view text) { return "`" + std::string(text) + "`"; }

// Knows the plain words and not the receipt forms such as "runtime-failed"; those have to be
// mapped before a status reaches this check.
bool is_failed_or_cancelled(std::string_view status) { return status == "failed" || status == "cancelled"; }

json::object live_item(std::string_view command_id, const json::value& event, std::string_view title,
                       std::string_view summary) {
  json::object out;
  // The slot is fixed for a command, so a newer live item takes the place of the older one under
  // the same id. It differs from the "work" slot, which names the block that holds the steps.
  out["item_id"] = conversation_slot_id(command_id, "work-live");
  out["event_id"] = text_of<&EventHead::id>(event);
  out["kind"] = "thought";
  out["title"] = title;
  out["summary"] = summary;
  out["status"] = "running";
  return out;
}

json::object rendered_assistant(const ConversationTurnDraft& draft) {
  // A settled answer wins. Otherwise the text streamed so far is shown as a message that is still
  // running, and with neither the result is an empty object. The draft itself is left unchanged.
  if (!conversation_message_content(draft.assistant).empty()) return draft.assistant;
  auto pending = conversation_trim(draft.pending_assistant_text);
  if (pending.empty()) return {};
  json::object out;
  out["role"] = "assistant";
  out["item_id"] = conversation_slot_id(draft.command_id, "assistant");
  out["content"] = pending;
  out["status"] = "running";
  out["command_id"] = draft.command_id;
  out["client_turn_id"] = draft.client_turn_id;
  return out;
}

// Gives null for an unknown or empty command id; events and receipts with no draft are dropped on
// that null. The pointer leads into the drafts container, so use it at once and do not store it.
ConversationTurnDraft* draft_for(ConversationDrafts& drafts, std::string_view command_id) {
  auto index = conversation_turn_index(drafts, command_id);
  return index < 0 ? nullptr : &drafts[static_cast<std::size_t>(index)];
}

}  // namespace

// ---- shared rules ----

std::string conversation_trim(std::string_view text) {
  constexpr std::string_view blank = "\t\n\r ";
  auto first = text.find_first_not_of(blank);
  // Needed for blank text: substr would throw if it were given npos as its start.
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(blank) - first + 1));
}

ConversationTurnDraft conversation_turn_draft(std::string turn_id, std::string client_turn_id,
                                              std::string command_id, std::string created_at) {
  ConversationTurnDraft draft;
  draft.turn_id = std::move(turn_id);
  draft.client_turn_id = std::move(client_turn_id);
  draft.command_id = std::move(command_id);
  // Copied first and moved on the next line; swapping the two would leave started_at with a
  // moved-from string.
  draft.started_at = created_at;
  draft.updated_at = std::move(created_at);
  return draft;
}

std::int64_t conversation_turn_index(const ConversationDrafts& drafts, std::string_view command_id) {
  // An empty id matches no draft, so a record without a command cannot attach itself to a turn.
  if (command_id.empty()) return -1;
  for (std::size_t i = 0; i < drafts.size(); ++i)
    if (drafts[i].command_id == command_id) return static_cast<std::int64_t>(i);
  return -1;
}

std::string conversation_merge_status(std::string_view current, std::string_view incoming) {
  // The order of the words is their rank: "done" with an incoming "running" stays "done", while
  // "done" with "failed" becomes "failed". "queued" is not ranked, so it gives way to any word in
  // the list and is kept when the incoming word is unknown.
  for (std::string_view word : {"failed", "cancelled", "done", "running"})
    if (current == word || incoming == word) return std::string(word);
  return std::string(current);
}

std::string conversation_latest_timestamp(std::string_view current, std::string_view candidate) {
  if (candidate.empty()) return std::string(current);
  if (current.empty()) return std::string(candidate);
  auto lc = platform::utf::utf16_length(current), ln = platform::utf::utf16_length(candidate);
  // A longer text counts as later, and texts of equal length are compared by UTF-16 units. For
  // decimal times this puts "1000" after "999", which a plain text comparison would get wrong.
  // Equal texts keep the current one.
  bool later = ln != lc ? ln > lc : platform::utf::compare_utf16(candidate, current) > 0;
  return std::string(later ? candidate : current);
}

std::string conversation_slot_id(std::string_view command_id, std::string_view slot) {
  // Built from the command id alone, as in "turn:c1:user", so an item keeps its id each time the
  // conversation is rebuilt.
  return "turn:" + std::string(command_id) + ":" + std::string(slot);
}

std::string conversation_message_content(const json::value& message) {
  return conversation_trim(string_of(message, "content"));
}

std::string conversation_first_text(std::string_view a, std::string_view b) {
  // Tests for empty without trimming, so a blank first text still wins over the second.
  return std::string(a.empty() ? b : a);
}

// ---- command entries ----

json::object conversation_command_body(const json::value& entry) {
  // A stored entry may wrap the body in its command member. When that member is absent or empty,
  // the entry itself is read as the body, and an entry that is no object gives an empty body.
  const auto* command = lenient_view<&CommandRecord::command>(entry).value_or(nullptr);
  if (command != nullptr && !command->empty()) return *command;
  const auto* object = entry.if_object();
  return object ? *object : json::object{};
}

std::string conversation_command_id(const json::value& entry, const json::value& body) {
  auto packet = json_object_field_or_empty(body, "packet");
  // The entry's own id comes first, then the packet's, then the body's. The result can be empty,
  // and conversation_apply_command skips such a command.
  return conversation_first_text(
      lenient_view<&CommandRecord::command_id>(entry).value_or(""),
      conversation_first_text(string_of(packet, "command_id"), string_of(body, "command_id")));
}

std::string conversation_command_created_at(const json::value& entry, const json::value& body) {
  auto packet = json_object_field_or_empty(body, "packet");
  return conversation_first_text(
      string_of(entry, "created_at"),
      conversation_first_text(string_of(packet, "created_at"), string_of(body, "created_at")));
}

std::string conversation_command_client_turn_id(const json::value& body, std::string_view command_id) {
  auto packet = json_object_field_or_empty(body, "packet");
  // Falls back to the command id, so a turn started without a client id still has something to be
  // matched by.
  return conversation_first_text(string_of(packet, "client_turn_id"),
                                 conversation_first_text(string_of(body, "client_turn_id"), command_id));
}

std::string conversation_command_action(const json::value& body, const json::value& packet) {
  auto action = string_of(body, "command");
  return action.empty() ? scrivel_json_string(packet, "action", "prompt") : action;
}

std::string conversation_command_message(const json::value& body, const json::value& packet) {
  // The body's text comes before the packet's message and the payload's message. Each is trimmed
  // before the test, so a blank text passes the turn to the next source.
  for (const auto& text : {string_of(body, "text"), string_of(packet, "message"),
                           string_of(json_object_field_or_empty(body, "payload"), "message")}) {
    auto trimmed = conversation_trim(text);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

json::object conversation_user_message(const json::value& entry, const json::value& body) {
  auto packet = json_object_field_or_empty(body, "packet");
  auto content = conversation_command_message(body, packet);
  // An empty object stands for "no user message". conversation_message_content reads it as blank,
  // and a draft with nothing else to show then stays hidden.
  if (content.empty()) return {};
  auto command_id = conversation_command_id(entry, body);
  auto client_turn_id = conversation_command_client_turn_id(body, command_id);
  json::object owner;
  owner["turn_id"] = command_id;
  owner["client_turn_id"] = client_turn_id;
  owner["command_id"] = command_id;
  owner["action"] = conversation_command_action(body, packet);
  json::object out;
  out["role"] = "user";
  out["item_id"] = conversation_slot_id(command_id, "user");
  out["content"] = content;
  // The user's message is complete once it is stored, whatever becomes of the turn it started.
  out["status"] = "done";
  out["event_id"] = "";
  out["created_at"] = conversation_command_created_at(entry, body);
  out["turn_id"] = command_id;
  out["client_turn_id"] = client_turn_id;
  out["command_id"] = command_id;
  out["owner"] = std::move(owner);
  return out;
}

json::object conversation_assistant_message(const json::value& source, std::string_view text,
                                            std::string_view client_turn_id) {
  // The source may be an event or a receipt, as both callers pass what they are replaying. That is
  // why the status is mapped from both sets of words and the time may come from completed_at.
  auto command_id = string_of(source, "command_id");
  json::object owner;
  owner["turn_id"] = command_id;
  owner["client_turn_id"] = client_turn_id;
  owner["command_id"] = command_id;
  owner["event_kind"] = string_of(source, "kind");
  json::object out;
  out["role"] = "assistant";
  out["item_id"] = conversation_slot_id(command_id, "assistant");
  out["content"] = conversation_trim(text);
  out["status"] = conversation_assistant_status(source);
  out["event_id"] = string_of(source, "id");
  out["created_at"] =
      conversation_first_text(string_of(source, "created_at"), string_of(source, "completed_at"));
  out["turn_id"] = command_id;
  out["client_turn_id"] = client_turn_id;
  out["command_id"] = command_id;
  out["owner"] = std::move(owner);
  return out;
}

std::string conversation_assistant_status(const json::value& source) {
  // Accepts the event words and the receipt words alike: "failed" and "runtime-failed" both give
  // "failed". A missing or unknown status gives "done", so a new status that means unfinished work
  // has to be added here.
  auto status = scrivel_json_string(source, "status", "done");
  if (status == "running") return "running";
  if (status == "failed" || status == "runtime-failed") return "failed";
  if (status == "cancelled" || status == "runtime-cancelled") return "cancelled";
  return "done";
}

std::string conversation_receipt_answer(const json::value& receipt) {
  // The execution's results where they stand (a turn's tool results can be large).
  const auto* execution = lenient_view<&RuntimeReceipt::execution>(receipt).value_or(nullptr);
  // Points into the receipt, so the receipt must stay alive and unchanged while the loop runs.
  const auto* results = execution ? json_array_member(*execution, "tool_results") : nullptr;
  if (results == nullptr) return "";
  for (const auto& result : *results) {
    // The first finish result with any text supplies the answer. Its metadata answer is preferred
    // to its output, and a finish that has neither is passed over.
    if (string_of(result, "tool") != "finish") continue;
    auto answer = conversation_trim(string_of(json_object_field_or_empty(result, "metadata"), "answer"));
    if (answer.empty()) answer = conversation_trim(string_of(result, "output"));
    if (!answer.empty()) return answer;
  }
  return "";
}

std::string conversation_event_content(const json::value& event) {
  return first_trimmed(event, {"content", "detail", "message", "text"});
}

std::string conversation_event_assistant_content(const json::value& event) {
  auto result = json_object_field_or_empty(event, "tool_result");
  // The tool result's own answer comes before the event's general text. The bare word "finished"
  // is a marker and not an answer: with the output "finished" and the content "Chapter two is
  // ready", the content is returned.
  for (const auto& text :
       {string_of(json_object_field_or_empty(result, "metadata"), "answer"), string_of(result, "output"),
        string_of(event, "content"), std::string(text_of<&EventHead::detail>(event))}) {
    auto trimmed = conversation_trim(text);
    if (!trimmed.empty() && trimmed != "finished") return trimmed;
  }
  return "";
}

bool conversation_event_is_service_lifecycle(const json::value& event) {
  auto kind = text_of<&EventHead::kind>(event);
  return kind == "runtime.service_started" || kind == "runtime.service_finished" ||
         kind == "runtime.service_failed";
}

bool conversation_event_is_assistant_delta(const json::value& event) {
  // The marker may stand in either member, so both are looked at;
  // conversation_event_is_assistant_final does the same.
  return text_of<&EventHead::kind>(event) == "assistant_delta" ||
         text_of<&EventHead::event>(event) == "assistant_delta";
}

bool conversation_event_is_assistant_final(const json::value& event) {
  return text_of<&EventHead::kind>(event) == "finish" || text_of<&EventHead::event>(event) == "finish";
}

bool conversation_event_is_terminal(const json::value& event) {
  auto kind = text_of<&EventHead::kind>(event);
  auto status = text_of<&EventHead::status>(event);
  // Any event with a failed or cancelled status qualifies. conversation_apply_event asks about
  // answers and visible progress first, so a failed tool call is recorded as a work step and does
  // not reach the terminal branch.
  return kind == "runtime.turn_finished" || kind == "runtime.turn_cancelled" ||
         is_failed_or_cancelled(status);
}

// ---- replay ----

void conversation_apply_command(ConversationDrafts& drafts, const json::value& entry) {
  auto body = conversation_command_body(entry);
  auto packet = json_object_field_or_empty(body, "packet");
  auto action = conversation_command_action(body, packet);
  // These actions act on a turn that already exists or leave a remark, so they open no turn of
  // their own.
  if (action == "steer" || action == "cancel" || action == "note" || action == "approve_tool" ||
      action == "reject_tool")
    return;
  auto command_id = conversation_command_id(entry, body);
  if (command_id.empty()) return;
  auto created_at = conversation_command_created_at(entry, body);
  // A command id seen again refills the same draft instead of adding a second turn. Its user
  // message and status are replaced, and its start time is kept if it has one.
  auto* draft = draft_for(drafts, command_id);
  if (!draft) {
    drafts.push_back(conversation_turn_draft(
        command_id, conversation_command_client_turn_id(body, command_id), command_id, created_at));
    draft = &drafts.back();
  }
  draft->user = conversation_user_message(entry, body);
  // Assigned without merging. In conversation_turns this cannot undo later progress, because all
  // commands are applied before the first event.
  draft->status = "queued";
  draft->live = {};
  if (draft->started_at.empty()) draft->started_at = created_at;
  draft->updated_at = conversation_latest_timestamp(draft->updated_at, created_at);
}

void conversation_apply_event(ConversationDrafts& drafts, const json::value& event) {
  // Left before the draft is looked up, so service events do not even move the turn's updated_at.
  if (conversation_event_is_service_lifecycle(event)) return;
  auto* draft = draft_for(drafts, text_of<&EventHead::command_id>(event));
  if (!draft) return;
  // The order of these branches decides the meaning of an event that fits several of them:
  // streamed text, final answer, work step, then end of turn.
  if (conversation_event_is_assistant_delta(event)) {
    auto text = conversation_event_content(event);
    if (!text.empty()) {
      draft->pending_assistant_text += text;
      draft->status = conversation_merge_status(draft->status, "running");
      draft->live = {};
    }
  } else if (conversation_event_is_assistant_final(event)) {
    auto answer = conversation_event_assistant_content(event);
    // A finish without usable text changes nothing here except the time at the end, which leaves
    // the streamed text for a terminal event to pick up.
    if (!answer.empty()) {
      draft->assistant = conversation_assistant_message(event, answer, draft->client_turn_id);
      draft->pending_assistant_text.clear();
      // Set outright, because a merge would let an earlier "failed" outrank the answer that has
      // now arrived.
      draft->status = "done";
      draft->live = {};
      conversation_settle_work_steps(*draft, "done");
    }
  } else if (conversation_event_is_visible_progress(event)) {
    conversation_apply_work_event(*draft, event);
  } else if (conversation_event_is_terminal(event)) {
    auto pending = conversation_trim(draft->pending_assistant_text);
    // Streamed text becomes the answer if no final one came. With "Half a reply" pending and a
    // cancelled event, the turn keeps that text in a message whose status is "cancelled".
    if (conversation_message_content(draft->assistant).empty() && !pending.empty()) {
      draft->assistant = conversation_assistant_message(event, pending, draft->client_turn_id);
      draft->pending_assistant_text.clear();
    }
    // Checked again because the step above may have just filled the message. The failure text is
    // therefore used when nothing was streamed, and for "failed" but not for "cancelled".
    if (conversation_message_content(draft->assistant).empty() &&
        text_of<&EventHead::status>(event) == "failed")
      draft->assistant = conversation_assistant_message(event, failure_text, draft->client_turn_id);
    draft->live = {};
    // A terminal event without a status counts as a normal end. The same word closes the open
    // steps and is merged into the turn, where an earlier "failed" still outranks "done".
    auto word = text_of<&EventHead::status>(event, "done");
    conversation_settle_work_steps(*draft, word);
    draft->status = conversation_merge_status(draft->status, word);
  }
  draft->updated_at = conversation_latest_timestamp(draft->updated_at, string_of(event, "created_at"));
}

void conversation_apply_receipt(ConversationDrafts& drafts, const json::value& receipt) {
  auto* draft = draft_for(drafts, lenient_view<&RuntimeReceipt::command_id>(receipt).value_or(""));
  if (!draft) return;
  // An answer taken from the events is kept; the receipt's answer fills the gap when they brought
  // none.
  if (conversation_message_content(draft->assistant).empty()) {
    auto answer = conversation_receipt_answer(receipt);
    if (!answer.empty()) {
      draft->assistant = conversation_assistant_message(receipt, answer, draft->client_turn_id);
      draft->pending_assistant_text.clear();
    }
  }
  auto status = lenient_view<&RuntimeReceipt::status>(receipt).value_or("");
  // The receipt has the last word on the status, so it is assigned over whatever the events left.
  // Any non-empty status other than the two named ones means "done", and an empty one changes
  // nothing.
  if (!status.empty())
    draft->status = status == "runtime-failed"      ? "failed"
                    : status == "runtime-cancelled" ? "cancelled"
                                                    : "done";
  // Comes after the receipt's own answer has been tried, so the general failure text cannot hide a
  // real one.
  if (status == "runtime-failed" && conversation_message_content(draft->assistant).empty())
    draft->assistant = conversation_assistant_message(receipt, failure_text, draft->client_turn_id);
  draft->live = {};
  // Read by hand: the read model takes a text time here, where the receipt's form holds a number.
  draft->updated_at = conversation_latest_timestamp(draft->updated_at, string_of(receipt, "completed_at"));
}

ConversationDrafts conversation_turns(const json::array& commands, const json::array& receipts,
                                      const json::array& events) {
  ConversationDrafts drafts;
  // Commands must come first, since events and receipts are dropped when their draft does not
  // exist yet. Receipts come last because they overwrite the status. The turns end up in the order
  // in which their commands first appear.
  for (const auto& entry : commands) conversation_apply_command(drafts, entry);
  for (const auto& event : events) conversation_apply_event(drafts, event);
  for (const auto& receipt : receipts) conversation_apply_receipt(drafts, receipt);
  return drafts;
}

bool conversation_turn_visible(const ConversationTurnDraft& draft) {
  // One sign of content is enough. A command without text stays hidden until an answer, a step or
  // a live item gives the turn something to show.
  return !conversation_message_content(draft.user).empty() ||
         !conversation_message_content(draft.assistant).empty() ||
         !conversation_trim(draft.pending_assistant_text).empty() || !draft.steps.empty() ||
         !draft.live.empty();
}

std::string conversation_final_status(const ConversationTurnDraft& draft, const json::object& rendered) {
  // A finished answer outranks the draft's status. If a failed event follows a good finish, the
  // draft reads "failed" while the message reads "done", and the turn is reported as "done".
  if (!conversation_message_content(rendered).empty() && string_of(rendered, "status") == "done")
    return "done";
  return draft.status;
}

json::object conversation_turn_json(const ConversationTurnDraft& draft, std::int64_t ordinal) {
  // Rendered once and passed on, so the turn's status, its work block and its message rest on the
  // same view of the answer.
  auto assistant = rendered_assistant(draft);
  json::object owner;
  owner["turn_id"] = draft.turn_id;
  owner["client_turn_id"] = draft.client_turn_id;
  owner["command_id"] = draft.command_id;
  json::object out;
  out["kind"] = scrivel::core::conversation_turn_kind();
  out["turn_id"] = draft.turn_id;
  out["client_turn_id"] = draft.client_turn_id;
  out["command_id"] = draft.command_id;
  out["ordinal"] = ordinal;
  out["owner"] = std::move(owner);
  out["status"] = conversation_final_status(draft, assistant);
  out["started_at"] = draft.started_at;
  out["updated_at"] = draft.updated_at;
  out["user"] = draft.user;
  // Has to stay above the next line, which moves the assistant message away.
  out["work"] = conversation_work_json(draft, assistant);
  out["assistant"] = std::move(assistant);
  return out;
}

std::string conversation_workspace_field(const json::array& commands, std::string_view key,
                                         std::string_view fallback) {
  // The first command that names the value settles it for the whole conversation, whereas
  // ScrivelSessionBinding::remember_workspace lets later commands replace it. An empty packet
  // value falls back to the body here.
  for (const auto& entry : commands) {
    auto body = conversation_command_body(entry);
    auto value = conversation_first_text(string_of(json_object_field_or_empty(body, "packet"), key),
                                         string_of(body, key));
    if (!value.empty()) return value;
  }
  return std::string(fallback);
}

json::object session_conversation(const json::value& record, const json::array& commands,
                                  const json::array& receipts, const json::array& events,
                                  std::int32_t sequence) {
  auto drafts = conversation_turns(commands, receipts, events);
  json::array turns;
  // The ordinal is the position among all drafts, hidden ones included, so a turn keeps its number
  // when a neighbour appears. Of three drafts with the second hidden, the ordinals are 0 and 2 and
  // turn_count is 2.
  for (std::size_t i = 0; i < drafts.size(); ++i)
    if (conversation_turn_visible(drafts[i]))
      turns.emplace_back(conversation_turn_json(drafts[i], static_cast<std::int64_t>(i)));
  json::object owner;
  owner["projection"] = "tarnwick";
  owner["runtime"] = "tarnwick";
  owner["ui"] = "lectrin";
  json::object out;
  out["kind"] = scrivel::core::conversation_kind();
  out["protocol"] = scrivel::core::protocol;
  out["contract_id"] = "ostrane-conversation.v2";
  out["session_id"] = string_of(record, "session_id");
  out["workspace_id"] = conversation_workspace_field(commands, "workspace_id", "");
  out["workspace_name"] = conversation_workspace_field(commands, "workspace_name", "");
  // Read before turns is moved into the result below; after the move the size would no longer be
  // reliable.
  out["turn_count"] = static_cast<std::int64_t>(turns.size());
  out["revision"] = sequence;
  out["last_sequence"] = sequence;
  // Counts the events handed in, including those that the replay ignored.
  out["source_event_count"] = static_cast<std::int64_t>(events.size());
  out["turns"] = std::move(turns);
  out["ownership_contract"] = scrivel::core::conversation_ownership_contract_json();
  out["owner"] = std::move(owner);
  return out;
}

// ---- work steps ----

bool conversation_event_is_visible_progress(const json::value& event) {
  auto kind = text_of<&EventHead::kind>(event);
  // An event can qualify by its kind, by its event name or by its lane. A kind added here also
  // needs a title and a detail text, or the step falls back to the general wording.
  for (std::string_view name : {"runtime.turn_started", "runtime.planner_started", "runtime.planner_selected",
                                "runtime.planner_failed", "reasoning_delta", "reasoning_message", "tool_call",
                                "test_result", "package_built"})
    if (kind == name) return true;
  if (kind.starts_with("tool.approval_")) return true;
  auto name = text_of<&EventHead::event>(event);
  if (name == "tool_call" || name == "tool_result") return true;
  auto lane = text_of<&EventHead::lane>(event);
  return lane == "diff" || lane == "artifact" || lane == "test";
}

void conversation_apply_work_event(ConversationTurnDraft& draft, const json::value& event) {
  auto kind = text_of<&EventHead::kind>(event);
  // These two describe a passing moment. They replace the live item and add no step, so a long
  // stream of reasoning does not fill the step list.
  if (kind == "runtime.planner_started" || kind == "reasoning_delta") {
    bool planner = kind == "runtime.planner_started";
    draft.live =
        live_item(draft.command_id, event, planner ? "Planning next steps" : "Reviewing the request",
                  planner ? "Choosing the tools needed for this request." : "Thinking through the request.");
    draft.status = conversation_merge_status(draft.status, "running");
    return;
  }
  auto step = conversation_work_step(event);
  auto index = conversation_work_step_index(draft.steps, step, event);
  if (index < 0) {
    draft.steps.push_back(std::move(step));
  } else {
    auto& old = draft.steps[static_cast<std::size_t>(index)];
    // Copied out before the old step is overwritten. A result that was matched by tool and path
    // may carry another id, and keeping the first one lets a viewer see the same step change
    // state.
    auto id = old.at("item_id");
    step["item_id"] = id;
    step["step_id"] = id;
    old = std::move(step);
  }
  draft.live = {};
  // A failed planner counts as "done" because the turn goes on with a local plan, as the step's
  // detail text says. A missing status means "running".
  std::string word(kind == "runtime.planner_failed" ? "done" : text_of<&EventHead::status>(event, "running"));
  // A failed step marks the turn at once, but a later step that is not failed or cancelled sets it
  // back to "running", since the work has gone on. A turn that is already "done" stays so.
  if (is_failed_or_cancelled(word))
    draft.status = word;
  else
    draft.status = draft.status == "done" ? "done" : "running";
}

void conversation_settle_work_steps(ConversationTurnDraft& draft, std::string_view word) {
  // Any word other than the two failures closes the steps as "done". Steps that have already ended
  // keep their own status, so a cancelled turn still shows which calls succeeded.
  std::string target = is_failed_or_cancelled(word) ? std::string(word) : "done";
  for (auto& step : draft.steps) {
    auto status = string_of(step, "status");
    if (status == "running" || status == "queued") step["status"] = target;
  }
}

json::object conversation_work_step(const json::value& event) {
  auto kind = text_of<&EventHead::kind>(event);
  auto id = conversation_work_step_id(event);
  auto command_id = text_of<&EventHead::command_id>(event);
  json::object out;
  out["item_id"] = id;
  // Both members carry the same id; code that changes one must change the other, as
  // conversation_apply_work_event does.
  out["step_id"] = id;
  out["event_id"] = text_of<&EventHead::id>(event);
  out["lane"] = text_of<&EventHead::lane>(event, "runtime");
  out["kind"] = conversation_work_step_kind(event);
  out["source_kind"] = text_of<&EventHead::kind>(event, "runtime_update");
  out["title"] = conversation_progress_title(event);
  out["summary"] = conversation_progress_detail(event);
  // The two planner outcomes are finished when they are reported, so the event's own status is not
  // consulted.
  out["status"] = kind == "runtime.planner_selected" || kind == "runtime.planner_failed"
                      ? std::string_view("done")
                      : text_of<&EventHead::status>(event, "running");
  out["tool"] = string_of(event, "tool");
  out["evidence"] = conversation_work_evidence(event);
  out["created_at"] = string_of(event, "created_at");
  out["turn_id"] = command_id;
  out["command_id"] = command_id;
  return out;
}

std::int64_t conversation_work_step_index(const std::vector<json::object>& steps, const json::object& step,
                                          const json::value& event) {
  // An equal id is the surest match, so it is tried first and for any kind of event.
  auto item_id = string_of(step, "item_id");
  if (!item_id.empty())
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (string_of(steps[i], "item_id") == item_id) return static_cast<std::int64_t>(i);
  auto tool = string_of(event, "tool");
  // The looser search below is meant for results that must find their call. Other events, and
  // results without a tool name, start a new step.
  if (text_of<&EventHead::event>(event) != "tool_result" || tool.empty()) return -1;
  auto path = string_of(event, "path");
  auto running_call = [&](const json::object& s) {
    return string_of(s, "tool") == tool && string_of(s, "status") == "running";
  };
  // Path and tool together come before the tool alone. With running write calls for a.md at 0 and
  // b.md at 1, a result for a.md finds 0, while one without a path takes 1, the newest.
  if (!path.empty())
    for (auto i = steps.size(); i-- > 0;)
      if (running_call(steps[i]) &&
          string_of(json_object_field_or_empty(steps[i], "evidence"), "path") == path)
        return static_cast<std::int64_t>(i);
  // Counts down from the last step. The test comes before the decrement, so the unsigned index
  // stops at 0 and an empty list is not entered.
  for (auto i = steps.size(); i-- > 0;)
    if (running_call(steps[i])) return static_cast<std::int64_t>(i);
  return -1;
}

std::string conversation_work_step_id(const json::value& event) {
  auto prefix = "turn:" + std::string(text_of<&EventHead::command_id>(event)) + ":work:";
  auto kind = text_of<&EventHead::kind>(event);
  // Comes first so that a request and its later decision share one step, and so that an approval
  // which also names a tool call does not overwrite that call's step.
  if (auto approval = string_of(event, "approval_id"); !approval.empty())
    return prefix + "approval:" + approval;
  // Planner outcomes of one command share a single step, so a new plan replaces the earlier one.
  if (kind == "runtime.planner_selected" || kind == "runtime.planner_failed") return prefix + "planner";
  // A call and its result with the same call id meet in one step: for command c1 and call t1 both
  // give "turn:c1:work:t1".
  if (auto call = string_of(event, "tool_call_id"); !call.empty()) return prefix + call;
  if (auto id = text_of<&EventHead::id>(event); !id.empty()) return prefix.append(id);
  // Last resort for an event without any id. Two such events of one kind share a step if their
  // planner_step is equal; with neither kind nor number the id ends in "status:0".
  return prefix.append(text_of<&EventHead::kind>(event, "status")) + ":" +
         std::to_string(json_int(event, "planner_step", 0));
}

std::string conversation_work_step_kind(const json::value& event) {
  auto kind = text_of<&EventHead::kind>(event);
  auto tool = string_of(event, "tool");
  auto lane = text_of<&EventHead::lane>(event);
  // The first match wins, so the order matters. A read in the diff lane is "context" and a write
  // in that lane is "edit"; a tool without a known lane is plain "tool".
  if (kind.starts_with("tool.approval_")) return "approval";
  if (kind == "reasoning_message" || kind.starts_with("runtime.planner_")) return "thought";
  if (is_context_tool(tool)) return "context";
  if (lane == "diff") return "edit";
  if (lane == "test") return "test";
  if (lane == "artifact") return "artifact";
  if (!tool.empty()) return "tool";
  return "status";
}

json::object conversation_work_evidence(const json::value& event) {
  auto kind = conversation_work_step_kind(event);
  // These kinds have nothing to inspect, so the step carries an empty evidence object.
  if (kind == "context" || kind == "thought" || kind == "status") return {};
  auto result = json_object_field_or_empty(event, "tool_result");
  auto metadata = json_object_field_or_empty(result, "metadata");
  // -1 means that no exit code is known, as 0 would read as success.
  std::int64_t exit_code = -1;
  // In the metadata, status is used as the exit code, and then only if it is a number. Otherwise
  // the event's exit_code is tried under the same condition.
  if (const auto* status = metadata.if_contains("status"); status && json::is_number(*status))
    exit_code = json_int(metadata, "status", -1);
  else if (const auto* object = event.if_object();
           object && object->if_contains("exit_code") && json::is_number(object->at("exit_code")))
    exit_code = json_int(event, "exit_code", -1);
  bool truncated = false;
  // A boolean in the metadata decides even when it is false; the event's flag is read if the
  // metadata has none.
  if (const auto* t = metadata.if_contains("truncated"); t && t->is_bool())
    truncated = t->get_bool();
  else
    truncated = json_bool(event, "truncated", false);
  json::object out;
  out["kind"] = kind;
  out["state"] = conversation_evidence_state(event, kind, text_of<&EventHead::lane>(event));
  out["path"] = conversation_first_text(string_of(event, "path"), string_of(metadata, "path"));
  out["diff"] = conversation_first_text(string_of(event, "diff"), string_of(metadata, "diff"));
  // The metadata's command comes first, the reverse of path and diff above, where the event's own
  // value is preferred.
  out["command"] = conversation_first_text(string_of(metadata, "cmd"), string_of(event, "command"));
  out["output"] = conversation_first_text(string_of(result, "output"), string_of(event, "output"));
  out["exit_code"] = exit_code;
  out["truncated"] = truncated;
  out["approval_id"] = string_of(event, "approval_id");
  out["target_command_id"] = string_of(event, "target_command_id");
  out["tool_call_id"] = string_of(event, "tool_call_id");
  out["arguments"] = json::write_pretty(json_object_field_or_empty(event, "arguments"));
  return out;
}

std::string conversation_evidence_state(const json::value& event, std::string_view step_kind,
                                        std::string_view lane) {
  // An approval has a state of its own, which does not follow the event's status.
  if (step_kind == "approval") return scrivel_json_string(event, "state", "pending");
  auto status = text_of<&EventHead::status>(event, "running");
  // The unhappy and unfinished states are settled before the lanes are looked at, so a failed edit
  // cannot read as "applied". A finished edit gives "applied", or "reverted" if it took a patch
  // back.
  if (status == "failed") return "failed";
  if (status == "cancelled") return "cancelled";
  if (status == "running") return "pending";
  bool edit = step_kind == "edit" || lane == "diff";
  if (edit && (text_of<&EventHead::kind>(event) == "runtime.patch_reverted" ||
               string_of(event, "tool") == "revert_patch"))
    return "reverted";
  if (edit) return "applied";
  if (step_kind == "test" || lane == "test") return "passed";
  return "recorded";
}

std::string conversation_progress_title(const json::value& event) {
  auto kind = text_of<&EventHead::kind>(event);
  auto name = text_of<&EventHead::event>(event);
  auto lane = text_of<&EventHead::lane>(event);
  auto tool = string_of(event, "tool");
  bool failed = text_of<&EventHead::status>(event) == "failed";
  // Named kinds are tested first, then calls and results, then the bare lanes. If the lanes came
  // earlier, a call in the test lane could not be told from its result.
  if (kind == "runtime.turn_started") return "Starting request";
  if (kind == "tool.approval_requested") return "Approval needed";
  if (kind == "tool.approval_approved") return "Tool approved";
  if (kind == "tool.approval_rejected") return "Tool rejected";
  if (kind == "runtime.planner_started") return "Planning next steps";
  if (kind == "runtime.planner_selected") return "Plan ready";
  if (kind == "runtime.planner_failed") return "Using a local plan";
  if (kind == "reasoning_delta" || kind == "reasoning_message") return "Thinking";
  if (name == "tool_call" || kind == "tool_call")
    return conversation_tool_title(lane, tool, {.call_form = true, .failed = failed});
  if (name == "tool_result") return conversation_tool_title(lane, tool, {.failed = failed});
  if (lane == "test") return "Checking result";
  if (lane == "diff") return "Editing files";
  if (lane == "artifact") return "Preparing output";
  return "Working on request";
}

std::string conversation_tool_title(std::string_view lane, std::string_view tool, ToolStepForm step) {
  // Context tools are settled before the lane is looked at, in line with
  // conversation_work_step_kind. Failure is tested before the call form, so a failed call reads as
  // failed and not as still going on.
  if (is_context_tool(tool))
    return step.failed ? "Could not check context" : step.call_form ? "Checking context" : "Checked context";
  if (lane == "diff") return step.call_form ? "Editing files" : "Updated files";
  if (lane == "test") return step.call_form ? "Checking result" : "Checked result";
  if (lane == "artifact") return step.call_form ? "Preparing output" : "Prepared output";
  if (tool == "shell" || tool == "roza_cmd" || tool == "roza_check")
    return step.failed ? "Command failed" : step.call_form ? "Running command" : "Finished command";
  return step.call_form ? "Choosing next action" : "Finished action";
}

std::string conversation_progress_detail(const json::value& event) {
  auto kind = text_of<&EventHead::kind>(event);
  auto name = text_of<&EventHead::event>(event);
  auto lane = text_of<&EventHead::lane>(event);
  auto tool = string_of(event, "tool");
  // Trimmed so that a blank path is treated as no path and does not show up as empty ticks in the
  // sentence.
  auto path = conversation_trim(string_of(event, "path"));
  bool failed = text_of<&EventHead::status>(event) == "failed";
  if (kind == "runtime.turn_started") return "Started working on the request.";
  if (kind == "tool.approval_requested")
    return "Review " + ticked(scrivel_json_string(event, "tool", "operation")) +
           " before Tarnwick continues.";
  if (kind == "tool.approval_approved") return "Approved this operation. Tarnwick can continue.";
  if (kind == "tool.approval_rejected") return "Rejected this operation. Tarnwick will not execute it.";
  if (kind == "runtime.planner_started") return "Choosing the tools needed for this request.";
  if (kind == "runtime.planner_selected") return "Selected the next bounded actions.";
  if (kind == "runtime.planner_failed")
    return "The model plan was unavailable, so Tarnwick continued with a bounded local plan.";
  if (kind == "reasoning_delta" || kind == "reasoning_message") return "Reviewed the request.";
  if (name == "tool_call" || kind == "tool_call")
    return conversation_tool_detail(lane, tool, path, {.call_form = true, .failed = failed});
  if (name == "tool_result") return conversation_tool_detail(lane, tool, path, {.failed = failed});
  if (lane == "test") return "Finished checking the result.";
  if (lane == "diff") return path.empty() ? "Updated the relevant files." : "Updated " + ticked(path) + ".";
  if (lane == "artifact") return "Prepared the requested output.";
  return "Made progress on the request.";
}

std::string conversation_tool_detail(std::string_view lane, std::string_view tool, std::string_view path,
                                     ToolStepForm step) {
  bool has_path = !path.empty();
  // Has to precede the general context case below, which picks its wording by call form and path
  // alone.
  if (is_context_tool(tool) && step.failed)
    return has_path ? "Could not read " + ticked(path) + "." : "Could not read project context.";
  if (is_context_tool(tool)) {
    if (step.call_form) return has_path ? "Reading " + ticked(path) + "." : "Reading project context.";
    return has_path ? "Read " + ticked(path) + "." : "Checked project context.";
  }
  if (lane == "diff") {
    if (step.call_form)
      return has_path ? "Preparing changes to " + ticked(path) + "." : "Preparing file changes.";
    return has_path ? "Updated " + ticked(path) + "." : "Updated the relevant files.";
  }
  if (lane == "test")
    return step.call_form ? "Running the requested check." : "Finished checking the result.";
  if (lane == "artifact")
    return step.call_form ? "Preparing the requested output." : "Prepared the requested output.";
  if (step.failed) return "This work step failed.";
  return step.call_form ? "Chose what to do next." : "Finished a work step.";
}

std::string conversation_work_status(const ConversationTurnDraft& draft, const json::object& rendered) {
  // Failure comes first here, unlike in conversation_final_status. A turn with a finished answer
  // and a draft that failed later is "done" as a turn, while its work block still says "failed".
  if (is_failed_or_cancelled(draft.status)) return draft.status;
  if (!conversation_message_content(rendered).empty() && string_of(rendered, "status") == "done")
    return "done";
  if (draft.status == "queued") return "queued";
  return "running";
}

std::string conversation_work_summary(const ConversationTurnDraft& draft, std::string_view work_status) {
  if (work_status == "running") {
    // While work is running, the live item is the freshest news and goes ahead of the steps.
    // Without one, the title of the last step is used further down.
    auto title = string_of(draft.live, "title");
    if (!title.empty()) return title;
  }
  if (work_status == "queued") return "Request queued";
  if (is_failed_or_cancelled(work_status)) return "Work interrupted";
  // Reached by running and finished work. The fixed texts after it serve a turn that has no steps
  // or whose last step has no title.
  if (!draft.steps.empty()) {
    auto title = string_of(draft.steps.back(), "title");
    if (!title.empty()) return title;
  }
  if (work_status == "done") return "Completed work";
  return "Working on request";
}

json::object conversation_work_json(const ConversationTurnDraft& draft, const json::object& rendered) {
  auto status = conversation_work_status(draft, rendered);
  // A turn that has merely been queued gets an empty work object, so no empty work block is shown
  // for it.
  if (status == "queued" && draft.steps.empty() && draft.live.empty()) return {};
  json::array steps;
  steps.reserve(draft.steps.size());
  for (const auto& step : draft.steps) steps.emplace_back(step);
  bool settled = status == "done" || is_failed_or_cancelled(status);
  json::object out;
  out["item_id"] = conversation_slot_id(draft.command_id, "work");
  out["status"] = status;
  out["summary"] = conversation_work_summary(draft, status);
  out["steps"] = std::move(steps);
  // Finished work shows no live item, even if the draft still holds one.
  out["live"] = settled ? json::object{} : draft.live;
  return out;
}

}  // namespace scrivel
