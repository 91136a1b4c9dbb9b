#pragma once
// The conversation read model of a coding session: the journal's commands, events and runtime receipts
// replayed into one turn per command (the user's request, the work done for it, the assistant's answer) and
// rendered as the "scrivel-conversation" document. Pure: built anew from the logs every time a session
// record is built, nothing kept between calls. Missing or ill-typed members read as empty texts, objects or
// arrays; nothing here fails.
//
// Times are texts here: a time member that is a JSON number reads as empty, and two time texts order by
// length first, then by UTF-16 code units.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace scrivel {

// The working record of one turn while the logs are replayed.
struct ConversationTurnDraft {
  std::string turn_id;  // always the command id
  std::string client_turn_id;
  std::string command_id;
  platform::json::object user;
  std::vector<platform::json::object> steps;
  platform::json::object live;  // the running thought while the runtime plans; empty otherwise
  platform::json::object assistant;
  std::string pending_assistant_text;  // delta text not yet an assistant message
  std::string status = "queued";       // queued, running, done, failed or cancelled
  std::string started_at;
  std::string updated_at;
};
using ConversationDrafts = std::vector<ConversationTurnDraft>;

// Shared rules.
std::string conversation_trim(std::string_view text);
ConversationTurnDraft conversation_turn_draft(std::string turn_id, std::string client_turn_id,
                                              std::string command_id, std::string created_at);
std::int64_t conversation_turn_index(const ConversationDrafts& drafts, std::string_view command_id);
std::string conversation_merge_status(std::string_view current, std::string_view incoming);
std::string conversation_latest_timestamp(std::string_view current, std::string_view candidate);
std::string conversation_slot_id(std::string_view command_id, std::string_view slot);
std::string conversation_message_content(const platform::json::value& message);
std::string conversation_first_text(std::string_view a, std::string_view b);

// Turns and messages.
platform::json::object session_conversation(const platform::json::value& record,
                                            const platform::json::array& commands,
                                            const platform::json::array& receipts,
                                            const platform::json::array& events, std::int32_t sequence);
ConversationDrafts conversation_turns(const platform::json::array& commands,
                                      const platform::json::array& receipts,
                                      const platform::json::array& events);
void conversation_apply_command(ConversationDrafts& drafts, const platform::json::value& entry);
void conversation_apply_event(ConversationDrafts& drafts, const platform::json::value& event);
void conversation_apply_receipt(ConversationDrafts& drafts, const platform::json::value& receipt);
bool conversation_turn_visible(const ConversationTurnDraft& draft);
platform::json::object conversation_turn_json(const ConversationTurnDraft& draft, std::int64_t ordinal);
std::string conversation_final_status(const ConversationTurnDraft& draft,
                                      const platform::json::object& rendered_assistant);
std::string conversation_workspace_field(const platform::json::array& commands, std::string_view key,
                                         std::string_view fallback);
platform::json::object conversation_command_body(const platform::json::value& entry);
std::string conversation_command_id(const platform::json::value& entry, const platform::json::value& body);
std::string conversation_command_created_at(const platform::json::value& entry,
                                            const platform::json::value& body);
std::string conversation_command_client_turn_id(const platform::json::value& body,
                                                std::string_view command_id);
std::string conversation_command_action(const platform::json::value& body,
                                        const platform::json::value& packet);
std::string conversation_command_message(const platform::json::value& body,
                                         const platform::json::value& packet);
platform::json::object conversation_user_message(const platform::json::value& entry,
                                                 const platform::json::value& body);
platform::json::object conversation_assistant_message(const platform::json::value& source,
                                                      std::string_view text, std::string_view client_turn_id);
std::string conversation_assistant_status(const platform::json::value& source);
std::string conversation_receipt_answer(const platform::json::value& receipt);
std::string conversation_event_content(const platform::json::value& event);
std::string conversation_event_assistant_content(const platform::json::value& event);
bool conversation_event_is_service_lifecycle(const platform::json::value& event);
bool conversation_event_is_assistant_delta(const platform::json::value& event);
bool conversation_event_is_assistant_final(const platform::json::value& event);
bool conversation_event_is_terminal(const platform::json::value& event);

// Work steps and progress.
bool conversation_event_is_visible_progress(const platform::json::value& event);
void conversation_apply_work_event(ConversationTurnDraft& draft, const platform::json::value& event);
// Running and queued steps become "failed", "cancelled" or (for any other word) "done".
void conversation_settle_work_steps(ConversationTurnDraft& draft, std::string_view word);
platform::json::object conversation_work_step(const platform::json::value& event);
std::int64_t conversation_work_step_index(const std::vector<platform::json::object>& steps,
                                          const platform::json::object& step,
                                          const platform::json::value& event);
std::string conversation_work_step_id(const platform::json::value& event);
std::string conversation_work_step_kind(const platform::json::value& event);
platform::json::object conversation_work_evidence(const platform::json::value& event);
std::string conversation_evidence_state(const platform::json::value& event, std::string_view step_kind,
                                        std::string_view lane);
std::string conversation_progress_title(const platform::json::value& event);
// Which line of a tool step a title or detail is for, named at the call (`{.call_form = true}`).
struct ToolStepForm {
  bool call_form = false;  // the call (present tense), else its result
  bool failed = false;
};
std::string conversation_tool_title(std::string_view lane, std::string_view tool, ToolStepForm step);
std::string conversation_progress_detail(const platform::json::value& event);
std::string conversation_tool_detail(std::string_view lane, std::string_view tool, std::string_view path,
                                     ToolStepForm step);
platform::json::object conversation_work_json(const ConversationTurnDraft& draft,
                                              const platform::json::object& rendered_assistant);
std::string conversation_work_status(const ConversationTurnDraft& draft,
                                     const platform::json::object& rendered_assistant);
std::string conversation_work_summary(const ConversationTurnDraft& draft, std::string_view work_status);

}  // namespace scrivel
