#pragma once
// The conversational agent every front end drives. An agent holds one conversation, a registry of tools, an
// inbox other tasks write to and a queue of user messages waiting for a turn. `start` runs one turn: it takes
// at most one queued message (or the inbox's messages), calls the model, runs the tools the reply calls one
// after another and calls the model again until a reply calls no tool. Everything the agent does is recorded
// as an event, both in the in-memory event log that listeners follow and in the conversation, which is saved
// after every model reply, after every tool call and when the turn ends.
//
// The agent is shared by reference (std::shared_ptr); every holder sees the same state. All operations run
// on the event loop.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/message.hpp"
#include "context/pruner.hpp"
#include "conversation/conversation.hpp"
#include "conversation/manager.hpp"
#include "event/event.hpp"
#include "event/external_event_queue.hpp"
#include "internal/broadcast/broadcast.hpp"
#include "internal/pino/logger.hpp"
#include "model/model.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "rules/rules.hpp"
#include "skills/loader.hpp"
#include "token_counter/token_counter.hpp"
#include "tool/tool.hpp"
#include "transport/message.hpp"
#include "transport/retry_notice.hpp"
#include "trelmont/uuid/generator.hpp"

namespace agent {

using trelmont::uuid::Uuid;

// A model reply without choices.
class EmptyChoices : public platform::NamedError {
 public:
  EmptyChoices() : NamedError("agent", "EmptyChoices", "EmptyChoices") {}
};

// `start` called while a turn of the same agent is still running.
class TurnInProgress : public platform::Failure {
 public:
  TurnInProgress() : Failure("a turn of this agent is already running") {}
};

// The API base of OpenRouter: models served from there get the web plugin when a step searches the web.
inline constexpr std::string_view kOpenRouterApiBase = "https://openrouter.ai/api/v1";

// The text given to the model for a tool call of an earlier, interrupted turn that never got its result.
inline constexpr std::string_view kInterruptedToolCall =
    "Tool call interrupted: the turn ended before this call returned a result.";

// The pending input an inbox user message adds to the current step.
std::string immediate_message_text(std::string_view text);

// A user message waiting for a turn.
struct QueuedMessage {
  Uuid id;
  ai::Message message;
  bool web_search = false;

  // {"id", "message" (a chat-completions message), "web_search"}.
  platform::json::value to_json() const;
  // Raises platform::json::DecodeError: "expected object", the required-field errors of "id" and "message",
  // the decoders' errors. An absent or null "web_search" reads as false.
  static QueuedMessage from_json(const platform::json::value& v,
                                 const std::vector<platform::json::PathElement>& path = {});
  friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
};
platform::json::value to_json(const std::vector<QueuedMessage>& messages);

// A registered tool: a disabled tool stays registered but is not offered to the model.
class Tool {
 public:
  Tool(tool::AgentTool tool, bool enabled) : enabled_(enabled), tool_(std::move(tool)) {}
  const tool::ToolDesc& desc() const { return *tool_.desc; }
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled) { enabled_ = enabled; }
  // The tool's outcome; a disabled tool fails with "Tool '<name>' is disabled.". An error the call raises
  // is raised.
  platform::Task<tool::AgentResult> call(platform::json::value args) const;

 private:
  bool enabled_;
  tool::AgentTool tool_;
};

// Arguments of `create`; only `model` and `cwd` are required.
struct Options {
  std::optional<std::string> name;  // of a new conversation; "New Conversation" when absent
  model::Model model;
  std::shared_ptr<trelmont::uuid::Source> uuid_source;  // null: a fresh ChaCha8 source
  std::optional<internal::pino::Logger> logger;         // none: "agent" on the default agent log file
  std::optional<std::string> system_prompt;
  std::optional<std::string> message;  // first user message, sent through the inbox
  std::optional<std::string> home;     // none: the user's home directory
  std::string cwd;
  bool web_search = false;
  std::shared_ptr<event::ExternalEventQueue> external_event_queue;  // null: a new inbox
  conversation::Manager::ConversationPtr conversation;              // null: a new conversation
  std::optional<std::int32_t> request_timeout_ms;
  // Whether the model transports may start an interactive login; only terminal front ends set it.
  bool allow_interactive_login = false;
};

// Arguments of `load`.
struct LoadOptions {
  model::Model model;
  conversation::Manager::ConversationPtr conversation;  // required
  std::shared_ptr<trelmont::uuid::Source> uuid_source;
  std::optional<internal::pino::Logger> logger;
  std::optional<std::string> home;
  std::optional<std::string> message;
  bool web_search = false;
  std::shared_ptr<event::ExternalEventQueue> external_event_queue;
  std::optional<std::int32_t> request_timeout_ms;
  bool allow_interactive_login = false;
};

// <suite root of the home (or ".")>/.ostrane/products/tarnwick/logs/agent.jsonl. Never fails.
std::string default_agent_log_path();

class Agent;
using AgentPtr = std::shared_ptr<Agent>;

// Builds an agent: opens the conversation store, loads the project rules and the skills of `cwd`, records
// ModelLoaded (in the event log only) and SystemPromptSet, and sends `message` into the inbox. Raises the
// first failure of the home lookup, the random source, the store, the inbox, the skills loader, the token
// counters, the rules and the skills. With a conversation given and no system prompt, no SystemPromptSet is
// recorded (the stored prompt stays current).
platform::Task<AgentPtr> create(Options options);
// `create` over a saved conversation, in its working directory, without name or system prompt.
platform::Task<AgentPtr> load(LoadOptions options);

class Agent {
 public:
  using Listener = std::function<platform::Task<void>(const event::Event&)>;
  // The messages of a request, as views: of the conversation's events (kept alive by `conversation`), of the
  // leading system messages and the rules message the request adds (`added`), and of the fixed text that
  // answers an interrupted tool call. The assistant messages' tool calls are views in `tool_calls`. Moved,
  // never copied, since the views point into its own members.
  struct Prepared {
    std::vector<transport::ChatCompletionMessageView> messages;
    std::int32_t token_count = 0;
    conversation::Manager::ConversationPtr conversation;
    std::vector<ai::Message> added;
    std::vector<transport::ToolCallView> tool_calls;

    Prepared() = default;
    Prepared(Prepared&&) = default;
    Prepared& operator=(Prepared&&) = default;
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    ~Prepared() = default;
  };

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- state ----
  Uuid id() const { return conversation_->id; }
  const std::string& cwd() const { return cwd_; }
  const model::Model& model() const { return model_; }
  const internal::pino::Logger& logger() const { return logger_; }
  const std::shared_ptr<trelmont::uuid::Source>& uuid_source() const { return uuid_source_; }
  const conversation::Manager::ConversationPtr& conversation() const { return conversation_; }
  const std::shared_ptr<conversation::Manager>& conversation_manager() const { return manager_; }
  const internal::broadcast::Broadcast<event::Event>& events() const { return events_; }
  const std::shared_ptr<event::ExternalEventQueue>& external_event_queue() const { return inbox_; }
  const std::vector<ai::Message>& inputs() const { return inputs_; }
  bool web_search() const { return web_search_; }
  void set_web_search(bool on) { web_search_ = on; }
  const std::optional<std::int32_t>& request_timeout_ms() const { return request_timeout_ms_; }
  // Told before a model call waits to try a failed attempt again (a front end shows it; none: silent).
  void set_retry_notice(transport::RetryNoticeCallback notice) { retry_notice_ = std::move(notice); }
  // Awaited right before each tool call runs, its arguments read (a front end takes the keys typed
  // meanwhile, so that a Ctrl-C pressed before the call started ends the turn before it); what it raises
  // ends the turn.
  void set_before_tool_call(std::function<platform::Task<void>()> hook) {
    before_tool_call_ = std::move(hook);
  }
  const token_counter::Counter& token_counter() const { return token_counter_; }
  const skills::Loader& skills() const { return skills_; }
  const rules::Loader& rules() const { return rules_; }
  bool running() const { return running_; }
  // Has no effect.
  void close() {}

  std::optional<std::string> system_prompt() const { return conversation_->system_prompt(); }
  // Records SystemPromptSet carrying the prompt (absent: the prompt is cleared).
  void set_system_prompt(std::optional<std::string> prompt);

  // Records one event (a new id when none is given) in the event log and the conversation. Saves nothing.
  const event::Event& emit(event::EventDesc desc, std::optional<Uuid> id = std::nullopt);
  // A reader of the event log from its first event on, run by every turn as a task of its own.
  void add_listener(Listener listener);
  // The same reader, never handed the resumed conversation's history (the events it held when the agent was
  // made, `history_size()` of them): what only follows the agent's own events then costs nothing for them.
  void add_listener_past_history(Listener listener);
  // The number of events the conversation held when the agent was made over it (0 for a new one).
  std::size_t history_size() const { return history_size_; }

  // ---- tool registry ----
  // Stores the tool under its name (a same-named entry is replaced in place) and records ToolAdded.
  void add_agent_tool(tool::AgentTool tool, bool enabled = true);
  template <class T>
  void add_tool(const tool::Tool<T>& typed, bool enabled = true) {
    add_agent_tool(typed.to_agent_tool(), enabled);
  }
  void add_tools(std::vector<tool::AgentTool> tools);
  // Enables exactly the registered tools whose names are in `names`.
  void set_enabled_tools(const std::set<std::string, std::less<>>& names);
  // The enabled tools' descriptions, in registry order.
  std::vector<tool::ToolDesc> tools_desc() const;
  // The registered tools, in registry order.
  const std::vector<std::pair<std::string, Tool>>& tools() const { return tools_; }

  // ---- inbox and queue ----
  // Queues a user message (web_search default: the agent's flag); records MessageQueued; returns its id.
  Uuid queue_message(ai::Message message, std::optional<bool> web_search = std::nullopt);
  std::vector<QueuedMessage> queued_messages() const { return {queued_.begin(), queued_.end()}; }
  // Empties the inputs and removes every queued message (recording MessageUnqueued for each); returns them.
  std::vector<QueuedMessage> clear_inputs();
  // Empties the inputs and records Cancelled.
  void cancel();
  // Drains the inbox; false when a cancellation was taken (the turn must stop).
  bool poll_external_events();

  // ---- turns ----
  // Runs one turn to its end; raises the error that ended it (TurnInProgress when a turn already runs).
  platform::Task<void> start();
  // Runs one tool call and gives the tool message for the model.
  platform::Task<ai::Message> execute_tool(ai::ToolCall call);
  // The messages of the next request (pruning recorded as events) and the pruned token estimate.
  platform::Task<Prepared> prepare_messages_for_request(const std::vector<tool::ToolDesc>& tools);

  // Use `create`.
  struct Parts;
  friend platform::Task<AgentPtr> create(Options options);
  explicit Agent(Parts parts);

 private:
  platform::Task<void> run_turn();
  bool take_queued_message(bool& step_web_search);
  platform::json::object extra_body(bool step_web_search) const;

  std::shared_ptr<trelmont::uuid::Source> uuid_source_;
  trelmont::uuid::Generator ids_;
  std::string cwd_;
  model::Model model_;
  internal::pino::Logger logger_;
  std::vector<std::pair<std::string, Tool>> tools_;
  std::unordered_map<std::string, std::size_t> tool_index_;
  conversation::Manager::ConversationPtr conversation_;
  std::vector<ai::Message> inputs_;
  std::deque<QueuedMessage> queued_;
  internal::broadcast::Broadcast<event::Event> events_;
  // The last event emitted but not stored (it only restated the conversation).
  std::optional<event::Event> restated_;
  token_counter::Counter token_counter_;
  context::Pruner pruner_;
  std::shared_ptr<conversation::Manager> manager_;
  rules::Loader rules_;
  skills::Loader skills_;
  bool web_search_;
  std::optional<std::int32_t> request_timeout_ms_;
  std::shared_ptr<event::ExternalEventQueue> inbox_;
  bool allow_interactive_login_;
  transport::RetryNoticeCallback retry_notice_;
  std::function<platform::Task<void>()> before_tool_call_;
  std::size_t history_size_;
  bool running_ = false;
};

struct Agent::Parts {
  std::shared_ptr<trelmont::uuid::Source> uuid_source;
  std::string cwd;
  model::Model model;
  internal::pino::Logger logger;
  conversation::Manager::ConversationPtr conversation;
  internal::broadcast::Broadcast<event::Event> events;
  std::shared_ptr<conversation::Manager> manager;
  skills::Loader skills;
  bool web_search;
  std::optional<std::int32_t> request_timeout_ms;
  std::shared_ptr<event::ExternalEventQueue> inbox;
  bool allow_interactive_login;
  std::size_t history_size = 0;
};

}  // namespace agent
