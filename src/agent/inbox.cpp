// The agent's queue of waiting user messages, its inbox and the two ways of dropping pending work.
#include "agent/agent.hpp"

namespace agent {

namespace {

constexpr std::string_view kImmediateHead = "[Immediate User Message]\n\n";
constexpr std::string_view kImmediateTail =
    "\n\nPlease address this message immediately and prioritize it over your current task.";

}  // namespace

std::string immediate_message_text(std::string_view text) {
  std::string out;
  out.reserve(kImmediateHead.size() + text.size() + kImmediateTail.size());
  out += kImmediateHead;
  out += text;
  out += kImmediateTail;
  return out;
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
      // The pending input only has to be there: its wording is joined on the first read, so a large
      // message is not held a second time while the turn runs.
      inputs_.push_back(ai::Message{ai::Message::Kind::User,
                                    ai::SharedText::joined(kImmediateHead, user->content, kImmediateTail),
                                    {},
                                    {}});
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
  emit(event::UserMessage{m.message.text});
  return true;
}

}  // namespace agent
