/*
 * Chooses and describes the model of a chat turn, and follows the turn's events to keep its reply
 * text and current stage. A session override containing a slash goes before the primary model read
 * from the JSON configuration. TurnProgress takes events one by one through observe, or skips a
 * stretch of them with pass_over, which works out the same reply text from the end of the history;
 * both write the same reply_, so observing can continue after a skip.
 */
#include "gateway/server/chat/channel_turns.hpp"

#include "trelmont/ostrane/layout.hpp"

namespace gateway::server {

namespace {

constexpr std::string_view kSpace = " \t\r\n";

std::string_view trim(std::string_view s) {
  // For "  a/b\n" the first kept index is 2 and the last 4, so the length is 4 - 2 + 1 = 3. Text
  // of whitespace alone returns early, before that arithmetic.
  auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

bool blank(std::string_view s) { return s.find_first_not_of(kSpace) == std::string_view::npos; }

const platform::json::value* member(const platform::json::value* v, std::string_view name) {
  // Null passes straight through, so lookups can be nested and a missing step at any depth ends as
  // null.
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->get_object().if_contains(name);
}

}  // namespace

std::vector<std::string> tarnwick_config_path_candidates(const std::string& cwd, const std::string& home) {
  auto file = [](const std::string& root) {
    return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(root),
                                               "tarnwick", "tarnwick.json");
  };
  std::vector<std::string> out{file(cwd)};
  if (home != cwd) out.push_back(file(home));
  return out;
}

std::optional<std::string> configured_primary_model_from_json(const platform::json::value& config) {
  const auto* primary = member(member(member(member(&config, "agents"), "defaults"), "model"), "primary");
  if (primary == nullptr || !primary->is_string()) return std::nullopt;
  auto text = trim(primary->get_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> resolve_channel_model_override(const std::optional<std::string>& session_override,
                                                          const std::optional<std::string>& configured) {
  // " p/m " gives "p/m", while a bare "m" is passed over for the configured model, which may
  // itself be absent.
  if (session_override && session_override->find('/') != std::string::npos)
    return std::string(trim(*session_override));
  return configured;
}

std::string channel_model_debug_summary(const std::optional<std::string>& requested,
                                        const model::Model& model) {
  return "requested=" + requested.value_or("auto") + "; loaded=" + model.selector() +
         "; provider=" + model.model_type.to_string();
}

std::string channel_model_session_name(const model::Model& model) { return model.selector(); }

std::optional<std::string> channel_model_provider_override(const model::Model& model) {
  auto word = model.model_type.selector_word();
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

bool is_non_text_attachment_message(const channel::Message& message) {
  if (message.attachments.empty()) return false;
  const auto& t = message.message_type;
  return t == "file" || t == "image" || t == "media" || t == "audio" || t == "video";
}

std::optional<std::string> TurnProgress::enter(std::string_view stage) {
  // Only a change of stage is announced: thinking, tool, tool gives two words, but tool, thinking,
  // tool gives three.
  if (!feishu_ || stage_ == stage) return std::nullopt;
  stage_ = stage;
  return stage_;
}

std::optional<std::string> TurnProgress::observe(const event::EventDesc& event) {
  if (event.get_if<event::PreConversation>() != nullptr) return enter("thinking");
  if (event.get_if<event::PreToolCall>() != nullptr) return enter("tool");
  if (const auto* delta = event.get_if<event::AssistantMessageDelta>()) {
    if (blank(delta->content)) return std::nullopt;
    reply_ += delta->content;
    if (!feishu_ || drafting_) return std::nullopt;
    // Never reset, so "drafting" is announced at most once in a turn, even when a tool stage comes
    // between two pieces of text.
    drafting_ = true;
    return enter("drafting");
  }
  // A complete message replaces the streamed pieces gathered so far; a blank one leaves them
  // standing.
  if (const auto* message = event.get_if<event::AssistantMessage>())
    if (!blank(message->content)) reply_ = message->content;
  return std::nullopt;
}

void TurnProgress::pass_over(const event::EventList& history, std::size_t count) {
  std::size_t from = count;
  std::string reply;
  // For "a" streamed, message "ab", then "c" and "d" streamed, the walk back stops with `from` at
  // 2 and reply "ab"; the second loop adds the rest to give "abcd".
  while (from > 0) {
    const event::Event& e = history[from - 1];
    if (e.kind() == event::EventDesc::Kind::AssistantMessage)
      if (const auto& content = e.desc().get<event::AssistantMessage>().content; !blank(content)) {
        reply = content;
        break;
      }
    --from;
  }
  // No message with text was found, so the pieces extend what was gathered before this call.
  if (from == 0) reply = reply_;
  for (std::size_t k = from; k < count; ++k)
    if (history[k].kind() == event::EventDesc::Kind::AssistantMessageDelta)
      if (const auto& piece = history[k].desc().get<event::AssistantMessageDelta>().content; !blank(piece))
        reply += piece;
  reply_ = std::move(reply);
}

}  // namespace gateway::server
