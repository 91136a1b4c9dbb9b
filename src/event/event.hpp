#pragma once
// The agent's event vocabulary. Everything an agent does is recorded as an `Event`: an id, the time of
// recording and what happened (`EventDesc`, one of 17 cases). Events are immutable and cheap to copy: copies
// share one description. Their JSON form {"id", "created", "desc": {"msg": <case>, ...}} is what conversation
// files store and what event streams carry.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ai/shared_text.hpp"
#include "ai/tool_call.hpp"
#include "ai/usage.hpp"
#include "platform/json/value.hpp"
#include "tool/tool.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace platform::json {
class TextStream;
}

namespace event {

using Path = std::vector<platform::json::PathElement>;
using trelmont::uuid::Uuid;

// ---- the cases, in tag order ----

struct ModelLoaded {
  std::string name;
  friend bool operator==(const ModelLoaded&, const ModelLoaded&) = default;
};
struct PreConversation {
  friend bool operator==(const PreConversation&, const PreConversation&) = default;
};
struct PostConversation {
  friend bool operator==(const PostConversation&, const PostConversation&) = default;
};
// No prompt: the system prompt is cleared.
struct SystemPromptSet {
  std::optional<std::string> prompt;
  friend bool operator==(const SystemPromptSet&, const SystemPromptSet&) = default;
};
// A queued user message (by its id) was taken off the queue.
struct MessageUnqueued {
  Uuid id;
  friend bool operator==(const MessageUnqueued&, const MessageUnqueued&) = default;
};
struct MessageQueued {
  Uuid id;
  friend bool operator==(const MessageQueued&, const MessageQueued&) = default;
};
struct ToolAdded {
  tool::ToolDesc tool;
  friend bool operator==(const ToolAdded&, const ToolAdded&) = default;
};
struct PreToolCall {
  ai::ToolCall tool_call;
  friend bool operator==(const PreToolCall&, const PreToolCall&) = default;
};
// The outcome of a tool call: a success value or an error value.
struct ToolOutcome {
  bool success = true;
  platform::json::value value;

  static ToolOutcome result(platform::json::value v) { return {true, std::move(v)}; }
  static ToolOutcome error(platform::json::value v) { return {false, std::move(v)}; }
  friend bool operator==(const ToolOutcome&, const ToolOutcome&) = default;
};
// `text` is the tool output handed to the model as the tool message.
struct PostToolCall {
  ai::ToolCall tool_call;
  ToolOutcome result;
  ai::SharedText text;  // shared with the tool message the model gets
  friend bool operator==(const PostToolCall&, const PostToolCall&) = default;
};
struct TokenCounted {
  std::int32_t token_count = 0;
  friend bool operator==(const TokenCounted&, const TokenCounted&) = default;
};
struct ContextPruned {
  std::int32_t origin_token_count = 0;
  std::int32_t pruned_token_count = 0;
  friend bool operator==(const ContextPruned&, const ContextPruned&) = default;
};
struct AssistantMessageDelta {
  std::string content;
  friend bool operator==(const AssistantMessageDelta&, const AssistantMessageDelta&) = default;
};
struct AssistantMessage {
  std::optional<ai::Usage> usage;
  std::vector<ai::ToolCall> tool_calls;
  std::string content;
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};
// The text is shared: the inbox's event, the conversation's and the agent's pending input hold one string.
struct UserMessage {
  ai::SharedText content;
  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Failed {
  platform::json::value error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// The event with this id is hidden from the model's context.
struct Pruned {
  Uuid id;
  friend bool operator==(const Pruned&, const Pruned&) = default;
};

// What happened. `kind()` is the case's tag (its index in the variant).
class EventDesc {
 public:
  enum class Kind : std::uint8_t {
    ModelLoaded,
    PreConversation,
    PostConversation,
    SystemPromptSet,
    MessageUnqueued,
    MessageQueued,
    ToolAdded,
    PreToolCall,
    PostToolCall,
    TokenCounted,
    ContextPruned,
    AssistantMessageDelta,
    AssistantMessage,
    UserMessage,
    Cancelled,
    Failed,
    Pruned,
  };
  // The cases as written; the description stores the large ones (tool calls, tool additions, assistant
  // messages) boxed, so that every other event, the common kind, takes a small allocation.
  using Cases = std::variant<ModelLoaded, PreConversation, PostConversation, SystemPromptSet, MessageUnqueued,
                             MessageQueued, ToolAdded, PreToolCall, PostToolCall, TokenCounted, ContextPruned,
                             AssistantMessageDelta, AssistantMessage, UserMessage, Cancelled, Failed, Pruned>;
  template <class Case>
  struct Box {
    std::shared_ptr<const Case> value;
    friend bool operator==(const Box& a, const Box& b) { return *a.value == *b.value; }
  };
  template <class Case>
  static constexpr bool kBoxed = std::is_same_v<Case, ToolAdded> || std::is_same_v<Case, PreToolCall> ||
                                 std::is_same_v<Case, PostToolCall> || std::is_same_v<Case, AssistantMessage>;
  template <class Case>
  using Stored = std::conditional_t<kBoxed<Case>, Box<Case>, Case>;
  using Variant = std::variant<ModelLoaded, PreConversation, PostConversation, SystemPromptSet,
                               MessageUnqueued, MessageQueued, Box<ToolAdded>, Box<PreToolCall>,
                               Box<PostToolCall>, TokenCounted, ContextPruned, AssistantMessageDelta,
                               Box<AssistantMessage>, UserMessage, Cancelled, Failed, Pruned>;

  template <class Case>
    requires std::is_constructible_v<Cases, Case&&>
  EventDesc(Case&& c) : v_(store(std::forward<Case>(c))) {}  // NOLINT(implicit)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The case name as written in "msg".
  std::string_view name() const;
  const Variant& variant() const { return v_; }
  template <class Case>
  const Case* get_if() const {
    if constexpr (kBoxed<Case>) {
      const auto* box = std::get_if<Box<Case>>(&v_);
      return box ? box->value.get() : nullptr;
    } else {
      return std::get_if<Case>(&v_);
    }
  }
  template <class Case>
  const Case& get() const {
    if constexpr (kBoxed<Case>)
      return *std::get<Box<Case>>(v_).value;
    else
      return std::get<Case>(v_);
  }

  // {"msg": <case name>, then the case's members}.
  platform::json::value to_json() const;
  // The text of to_json() written to the stream, without copying a tool call's result and text.
  void write_json(platform::json::TextStream& w) const;
  // Raises platform::json::DecodeError; messages name the case and the missing member, at `path` (the
  // kind object's own path); a present value of the wrong type fails with its decoder's message at its path.
  static EventDesc from_json(const platform::json::value& v, const Path& path);

  friend bool operator==(const EventDesc&, const EventDesc&) = default;

 private:
  template <class Case>
  static Variant store(Case&& c) {
    using Plain = std::decay_t<Case>;
    if constexpr (kBoxed<Plain>)
      return Variant(std::in_place_type<Box<Plain>>,
                     Box<Plain>{std::make_shared<const Plain>(std::forward<Case>(c))});
    else
      return Variant(std::in_place_type<Plain>, std::forward<Case>(c));
  }

  Variant v_;
};

std::string_view kind_name(EventDesc::Kind kind);

class Event {
 public:
  Event(Uuid id, std::int64_t created, EventDesc desc)
      : id_(id),
        created_(created),
        desc_(std::make_shared<const Body>(std::move(desc))),
        kind_(desc_->desc.kind()) {}
  // The time defaults to the wall clock's current milliseconds since the epoch.
  static Event make(Uuid id, std::optional<std::int64_t> created, EventDesc desc);

  const Uuid& id() const { return id_; }
  std::int64_t created() const { return created_; }
  const EventDesc& desc() const { return desc_->desc; }
  // Where the description is: the same for every copy of the event, another for any other event.
  const void* description_address() const { return desc_.get(); }
  // Kept beside the description, so a walk over many events that looks for one kind reads no description.
  EventDesc::Kind kind() const { return kind_; }

  // The token count of the event's chat message, once someone (the context pruner) has counted it, else -1.
  // The description never changes, so neither does the count: it is kept with the description and shared
  // by every copy of the event; an event made anew (an edit) starts uncounted. Safe from any thread.
  std::int32_t counted_tokens() const { return desc_->tokens.load(std::memory_order_relaxed); }
  void remember_tokens(std::int32_t count) const { desc_->tokens.store(count, std::memory_order_relaxed); }

  // The JSON text of the event's chat message in a model request, made by `make` the first time it is asked
  // for and kept beside the description like the token count (shared by every copy of the event). So a
  // request late in a long chat writes its old messages as kept text instead of escaping them again. Safe
  // from any thread: two callers that make it at once keep the first text.
  template <class Make>
  std::string_view request_text(Make&& make) const {
    return kept_text(desc_->request_text, std::forward<Make>(make));
  }
  // The same for the message a tool output's event stands for once pruning cleared it (the fixed text in
  // place of the output's), kept apart: a copy of the conversation from before the pruning shows the output.
  template <class Make>
  std::string_view cleared_request_text(Make&& make) const {
    return kept_text(desc_->cleared_request_text, std::forward<Make>(make));
  }

  // Asks the processor to load the description's memory ahead of a walk over many events that will read it
  // (the descriptions sit wherever they were made, so a walk would otherwise wait on each in turn). A walk
  // asks for the event kPrefetchAhead places on.
  static constexpr std::size_t kPrefetchAhead = 16;
  void prefetch() const {
    __builtin_prefetch(desc_.get());
    __builtin_prefetch(&desc_->request_text);
  }
  // The same for a kept request text (`cleared`: the cleared output's), when there is one: a walk that
  // reads the kept texts asks for their descriptions twice as far on, so this reads a loaded one.
  void prefetch_request_text(bool cleared) const {
    const auto& slot = cleared ? desc_->cleared_request_text : desc_->request_text;
    if (const std::string* kept = slot.load(std::memory_order_relaxed)) __builtin_prefetch(kept);
  }

  // PreConversation.
  bool is_starting() const;
  // PostConversation and Failed.
  bool is_stopping() const;
  // Cancelled.
  bool is_cancellation() const;
  // UserMessage and Cancelled: the kinds that reach an agent from outside.
  bool is_incoming() const;

  // {"id": <uuid text>, "created": <integer>, "desc": <kind>}.
  platform::json::value to_json() const;
  // The text of to_json() written to the stream (see EventDesc::write_json).
  void write_json(platform::json::TextStream& w) const;
  // The compact text of to_json() in one string of its exact size, written from where the texts are.
  std::string json_text() const;
  // Raises platform::json::DecodeError: "expected object", "field 'id' is required", "field 'desc' is
  // required", and the errors of the id, time and kind decoders. An absent or null "created" reads as 0.
  static Event from_json(const platform::json::value& v, const Path& path);

  friend bool operator==(const Event& a, const Event& b) {
    return a.id_ == b.id_ && a.created_ == b.created_ && a.desc_->desc == b.desc_->desc;
  }

 private:
  Uuid id_;
  std::int64_t created_;
  struct Body {
    explicit Body(EventDesc d) : desc(std::move(d)) {}
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    ~Body() {
      delete request_text.load(std::memory_order_acquire);
      delete cleared_request_text.load(std::memory_order_acquire);
    }
    EventDesc desc;
    mutable std::atomic<std::int32_t> tokens{-1};
    mutable std::atomic<const std::string*> request_text{nullptr};
    mutable std::atomic<const std::string*> cleared_request_text{nullptr};
  };
  template <class Make>
  static std::string_view kept_text(std::atomic<const std::string*>& slot, Make&& make) {
    if (const std::string* kept = slot.load(std::memory_order_acquire)) return *kept;
    auto made = std::make_unique<const std::string>(std::forward<Make>(make)());
    const std::string* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *expected;
  }
  std::shared_ptr<const Body> desc_;
  EventDesc::Kind kind_;
};

}  // namespace event
