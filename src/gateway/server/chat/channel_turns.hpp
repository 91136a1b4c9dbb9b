#pragma once
// What the agent turn of a chat message decides before and while it runs: the configured primary model and
// the session's own model, the texts that name the model in a failure reply and in the session entry, which
// inbound messages only carry files, and the progress stages a turn announces on Feishu/Lark.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/message.hpp"
#include "event/event.hpp"
#include "event/event_list.hpp"
#include "model/model.hpp"
#include "platform/json/value.hpp"

namespace gateway::server {

inline constexpr std::string_view kEmptyMessageReply =
    "I could not parse any text from that message. Please resend it as plain text.";
inline constexpr std::string_view kSavedAttachmentsReply =
    "Files saved for this thread. They are not sent to normal chat automatically. Use `/plan ...`, "
    "`/plan-job ...`, or `/e2e ...` to start a job flow with them.";
inline constexpr std::string_view kNoTextReply = "Channel chat completed without a text reply.";

// tarnwick.json of the working directory's suite, then of the home's suite when the two texts differ (the
// same file may be listed twice when both lie in one suite).
std::vector<std::string> tarnwick_config_path_candidates(const std::string& cwd, const std::string& home);
// "agents"."defaults"."model"."primary" trimmed, when every step is an object and the value a non-blank text.
std::optional<std::string> configured_primary_model_from_json(const platform::json::value& config);
// The session's override when it names a provider ("provider/model", trimmed), else the configured primary.
std::optional<std::string> resolve_channel_model_override(const std::optional<std::string>& session_override,
                                                          const std::optional<std::string>& configured);
// "requested=<selector or auto>; loaded=<selector>; provider=<kind text>".
std::string channel_model_debug_summary(const std::optional<std::string>& requested,
                                        const model::Model& model);
std::string channel_model_session_name(const model::Model& model);
// The selector word of a provider that needs one ("codex", "copilot", "qwen", "kimi", "kimi-coding").
std::optional<std::string> channel_model_provider_override(const model::Model& model);
// At least one attachment and a message type of "file", "image", "media", "audio" or "video".
bool is_non_text_attachment_message(const channel::Message& message);

// The reply text and progress stage of one running turn. `observe` takes the agent's events in order and
// gives the stage word to announce, if any; `feishu` turns the announcements on.
class TurnProgress {
 public:
  explicit TurnProgress(bool feishu) : feishu_(feishu) {}
  std::optional<std::string> observe(const event::EventDesc& event);
  // The reply text that observing the first `count` events of `history` in order leaves, found from its end:
  // the content of its last assistant message with text, then the streamed pieces after it (all its pieces
  // when none has text). For a turn without announcements only (a Feishu turn announces the stages its
  // history passes through).
  void pass_over(const event::EventList& history, std::size_t count);
  const std::string& reply_text() const { return reply_; }

 private:
  std::optional<std::string> enter(std::string_view stage);

  bool feishu_;
  bool drafting_ = false;
  std::string stage_;
  std::string reply_;
};

}  // namespace gateway::server
