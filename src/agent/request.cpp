// The messages of a model request, made before every model call as views of the conversation's messages:
// the history is written into the request body from the events where it is, never copied.
#include <algorithm>

#include "agent/agent.hpp"
#include "context/cache/cache.hpp"
#include "transport/message.hpp"

namespace agent {

namespace {

using Role = transport::ChatCompletionMessageParam::Role;
using View = transport::ChatCompletionMessageView;

// The most text (the message's and its calls' arguments) whose request text an event keeps: a larger
// message is escaped again each request rather than held twice (a large file or tool output would double).
constexpr std::size_t kMostKeptRequestText = std::size_t{16} << 10;

std::size_t text_size(const View& view) {
  std::size_t size = view.text.size();
  for (const auto& call : view.tool_calls) size += call.arguments ? call.arguments->size() : 0;
  return size;
}

Role role_of(ai::Message::Kind kind) {
  switch (kind) {
    case ai::Message::Kind::System:
      return Role::System;
    case ai::Message::Kind::User:
      return Role::User;
    case ai::Message::Kind::Assistant:
      return Role::Assistant;
    case ai::Message::Kind::Tool:
      return Role::Tool;
  }
  return Role::User;
}

// The history's views in order. Every tool call of an assistant message that no tool message right after it
// answers (a turn ended by an error or a cancel while its tools ran) gets a tool message with a fixed text,
// placed after the answers the call's message did get, so providers always see a result for each call.
class HistoryViews {
 public:
  // `most`: the messages there may be, whose views are made room for at once.
  HistoryViews(std::vector<transport::ToolCallView>& calls, std::size_t most) : calls_(calls) {
    views_.reserve(most);
    sources_.reserve(most);
  }

  void add(const conversation::Conversation::MessageView& m) {
    if (m.kind == ai::Message::Kind::Tool && open_) {
      answered_.push_back(m.tool_call_id);
    } else {
      answer_open_calls();
    }
    View view{role_of(m.kind), m.text, false, {}, m.tool_call_id};
    sources_.push_back(m.event != nullptr ? Source{m.event, false} : Source{m.cleared_output, true});
    if (m.kind == ai::Message::Kind::Assistant && m.tool_calls && !m.tool_calls->empty()) {
      open_ = true;
      open_first_ = calls_.size();
      for (const auto& c : *m.tool_calls) {
        std::optional<std::string_view> arguments;
        if (c.arguments) arguments = *c.arguments;
        calls_.push_back({c.id, c.name, arguments});
      }
      with_calls_.push_back({views_.size(), open_first_, m.tool_calls->size()});
    }
    views_.push_back(view);
  }

  // Ends the history: answers the last message's open calls and points the assistant messages at their
  // calls (the calls' list is complete now, so it no longer moves).
  std::vector<View> finish() {
    answer_open_calls();
    for (const auto& w : with_calls_)
      views_[w.view].tool_calls = std::span<const transport::ToolCallView>(calls_).subspan(w.first, w.count);
    return std::move(views_);
  }

  // The event each view of `finish` stands for (null for an interrupted call's fixed answer), in their order.
  struct Source {
    const event::Event* event;
    bool cleared;  // a cleared output's
  };
  const std::vector<Source>& sources() const { return sources_; }

 private:
  struct WithCalls {
    std::size_t view;
    std::size_t first;
    std::size_t count;
  };

  void answer_open_calls() {
    if (!open_) return;
    open_ = false;
    // The ids stay valid: they view the events, not the list of calls.
    const std::size_t end = calls_.size();
    for (std::size_t i = open_first_; i < end; ++i) {
      if (std::find(answered_.begin(), answered_.end(), calls_[i].id) != answered_.end()) continue;
      views_.push_back(View{Role::Tool, kInterruptedToolCall, false, {}, calls_[i].id});
      sources_.push_back({nullptr, false});
    }
    answered_.clear();
  }

  std::vector<transport::ToolCallView>& calls_;
  std::vector<View> views_;
  std::vector<Source> sources_;
  std::vector<WithCalls> with_calls_;
  bool open_ = false;
  std::size_t open_first_ = 0;
  std::vector<std::string_view> answered_;  // the open calls' answers so far (a message has few calls)
};

}  // namespace

platform::Task<Agent::Prepared> Agent::prepare_messages_for_request(
    const std::vector<tool::ToolDesc>& tools) {
  std::vector<transport::ChatCompletionToolParam> params;
  params.reserve(tools.size());
  for (const auto& d : tools) params.push_back(d.to_openai());

  context::PruningResult pruning = co_await pruner_.calculate_pruning(*conversation_, params);
  emit(event::TokenCounted{pruning.origin_token_count});
  for (const auto& id : pruning.pruned_ids) emit(event::Pruned{id});
  emit(event::ContextPruned{pruning.origin_token_count, pruning.pruned_token_count});

  Prepared prepared;
  prepared.token_count = pruning.pruned_token_count;
  // The events only grow and their texts never move, so the views stay valid while the conversation lives.
  prepared.conversation = conversation_;
  HistoryViews history(prepared.tool_calls, conversation_->message_events());
  conversation_->for_each_message(true, [&](const conversation::Conversation::MessageView& m) {
    // The system prompt comes first; the skills block joins it, so it is the one message copied.
    if (m.kind == ai::Message::Kind::System)
      prepared.added.push_back(ai::Message::system(std::string(m.text)));
    else
      history.add(m);
  });
  std::vector<View> views = history.finish();

  // The skills and the rules touch only the leading system messages and what follows them directly.
  co_await skills_.load_and_apply(prepared.added);
  rules_.apply(prepared.added);

  prepared.messages.reserve(prepared.added.size() + views.size());
  for (const auto& m : prepared.added)
    prepared.messages.push_back(View{role_of(m.kind), m.content(), false, {}, {}});
  prepared.messages.insert(prepared.messages.end(), views.begin(), views.end());
  context::cache::mark_messages(prepared.messages);
  // The history's messages are written from their events' kept request texts: only the messages new since
  // the last request are escaped. A cleared output keeps the text of its cleared message apart. A marked
  // message is written anew, and a large text is not kept twice.
  const std::size_t first = prepared.added.size();
  const auto& sources = history.sources();
  constexpr std::size_t kAhead = event::Event::kPrefetchAhead;  // loaded while these views are written
  for (std::size_t i = 0; i < views.size(); ++i) {
    // Three steps, each a load ahead of the next: the event, its description, its kept text.
    if (i + 3 * kAhead < sources.size()) __builtin_prefetch(sources[i + 3 * kAhead].event);
    if (i + 2 * kAhead < sources.size() && sources[i + 2 * kAhead].event != nullptr)
      sources[i + 2 * kAhead].event->prefetch();
    if (i + kAhead < sources.size() && sources[i + kAhead].event != nullptr)
      sources[i + kAhead].event->prefetch_request_text(sources[i + kAhead].cleared);
    View& view = prepared.messages[first + i];
    const event::Event* source = sources[i].event;
    if (source == nullptr || view.cache_mark || text_size(view) > kMostKeptRequestText) continue;
    auto make = [&view] { return view.json_text(); };
    view.written = sources[i].cleared ? source->cleared_request_text(make) : source->request_text(make);
  }
  co_return prepared;
}

}  // namespace agent
