// The agent's queue of waiting user messages, its inbox and the two ways of dropping pending work.
#include "agent/agent.hpp"

namespace agent {

std::string immediate_message_text(std::string_view text) {
  return "[Immediate User Message]\n\n" + std::string(text) +
         "\n\nPlease address this message immediately and prioritize it over your current task.";
}

Uuid Agent::queue_message(ai::Message message, std::optional<bool> web_search) {
  Uuid id = ids_.v4();
  queued_.push_back(QueuedMessage{id, std::move(message), web_search.value_or(web_search_)});
  emit(event::MessageQueued{id});
  return id;
}

std::vector<QueuedMessage> Agent::clear_inputs() {
  inputs_.clear();
  std::vector<QueuedMessage> removed;
  while (!queued_.empty()) {
    removed.push_back(std::move(queued_.front()));
    queued_.pop_front();
    emit(event::MessageUnqueued{removed.back().id});
  }
  return removed;
}

void Agent::cancel() {
  inputs_.clear();
  emit(event::Cancelled{});
}

bool Agent::poll_external_events() {
  for (event::Event& e : inbox_->poll()) {
    emit(e.desc(), e.id());
    if (const auto* user = e.desc().get_if<event::UserMessage>()) {
      inputs_.push_back(ai::Message::user(immediate_message_text(user->content)));
    } else if (e.is_cancellation()) {
      cancel();
      return false;
    }
  }
  return true;
}

bool Agent::take_queued_message(bool& step_web_search) {
  if (!inputs_.empty() || queued_.empty()) return false;
  QueuedMessage m = std::move(queued_.front());
  queued_.pop_front();
  inputs_.push_back(m.message);
  step_web_search = m.web_search;
  emit(event::MessageUnqueued{m.id});
  emit(event::UserMessage{m.message.content()});
  return true;
}

}  // namespace agent
