// Construction of the agent, its event recording, listeners and tool registry.
#include "agent/agent.hpp"

#include <memory>

#include "internal/jsonx/jsonx.hpp"
#include "platform/json/stream.hpp"
#include "transport/message.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/rand/rand.hpp"

namespace agent {

namespace {

constexpr double kCounterAlpha = 0.3;

std::shared_ptr<trelmont::uuid::Source> fresh_source() {
  return std::make_shared<trelmont::uuid::ChaCha8Source>(trelmont::rand::chacha8());
}

internal::pino::Logger default_logger() {
  return internal::pino::logger("agent", internal::pino::Level::Info,
                                internal::pino::Transport::parse("file:" + default_agent_log_path()));
}

// Logs every event it is given but the streamed deltas. It is registered to pass over a resumed
// conversation's history (the events after the first one), logged when it happened: logging it again at
// every resume made the log of a chat that resumes its agent at each message grow with the square of the
// chat's length, and being handed it made each turn's work grow with it.
Agent::Listener logging_listener(internal::pino::Logger logger) {
  return [logger](const event::Event& e) -> platform::Task<void> {
    if (e.kind() == event::EventDesc::Kind::AssistantMessageDelta) co_return;
    // The event is written to the line from where it is: a tool call's output is not copied.
    co_await logger.log_streamed(internal::pino::Level::Info, "Received event", "event",
                                 [e](platform::json::TextStream& w) { e.write_json(w); });
  };
}

}  // namespace

std::string default_agent_log_path() {
  const std::string home = trelmont::os::home();
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(home),
                                             "tarnwick", "logs/agent.jsonl");
}

platform::Task<tool::AgentResult> Tool::call(platform::json::value args) const {
  if (!enabled_) {
    std::string text = "Tool '" + tool_.desc->name + "' is disabled.";
    co_return tool::AgentResult::error(text);
  }
  co_return co_await tool_.call(std::move(args));
}

Agent::Agent(Parts parts)
    : uuid_source_(parts.uuid_source),
      ids_(parts.uuid_source),
      cwd_(std::move(parts.cwd)),
      model_(std::move(parts.model)),
      logger_(parts.logger),
      conversation_(std::move(parts.conversation)),
      events_(std::move(parts.events)),
      token_counter_(parts.logger, kCounterAlpha),
      pruner_(model_.safe_zone_tokens, parts.logger),
      manager_(std::move(parts.manager)),
      rules_(cwd_, parts.logger),
      skills_(std::move(parts.skills)),
      web_search_(parts.web_search),
      request_timeout_ms_(parts.request_timeout_ms),
      inbox_(std::move(parts.inbox)),
      allow_interactive_login_(parts.allow_interactive_login),
      history_size_(parts.history_size) {}

platform::Task<AgentPtr> create(Options o) {
  internal::pino::Logger logger = o.logger ? *o.logger : default_logger();
  std::string home = o.home ? *o.home : trelmont::os::home();
  auto source = o.uuid_source ? o.uuid_source : fresh_source();
  auto manager = co_await conversation::Manager::open(source, &trelmont::clock::epoch, home);

  internal::broadcast::Broadcast<event::Event> events;
  events.add_listener_skipping(
      logging_listener(logger), 1,
      o.conversation ? static_cast<std::int32_t>(o.conversation->events().size()) : 0);
  trelmont::uuid::Generator ids(source);
  events.put(event::Event::make(ids.v4(), std::nullopt, event::ModelLoaded{o.model.name}));

  const bool resumed = o.conversation != nullptr;
  auto conversation = o.conversation;
  const std::size_t history = resumed ? conversation->events().size() : 0;
  if (conversation) {
    // Lent to the log, not copied: the list's copy shares the events' blocks with the conversation.
    events.put_shared(conversation->events());
  } else {
    conversation =
        manager->new_conversation(o.name.value_or("New Conversation"), std::nullopt, o.cwd, o.web_search);
  }
  auto inbox =
      o.external_event_queue ? o.external_event_queue : std::make_shared<event::ExternalEventQueue>();
  skills::Loader skills(std::nullopt, o.cwd, logger);

  auto agent = std::make_shared<Agent>(Agent::Parts{source, o.cwd, std::move(o.model), logger,
                                                    std::move(conversation), std::move(events), manager,
                                                    std::move(skills), o.web_search, o.request_timeout_ms,
                                                    std::move(inbox), o.allow_interactive_login, history});
  co_await agent->rules_.load();
  co_await agent->skills_.load();
  // A resumed conversation keeps its stored prompt unless a new one is given.
  if (!resumed || o.system_prompt) agent->set_system_prompt(o.system_prompt);
  if (o.message) agent->external_event_queue()->send(event::UserMessage{std::move(*o.message)});
  co_return agent;
}

platform::Task<AgentPtr> load(LoadOptions o) {
  if (!o.conversation) throw platform::Failure("agent::load needs a conversation");
  Options options;
  options.model = std::move(o.model);
  options.uuid_source = std::move(o.uuid_source);
  options.logger = std::move(o.logger);
  options.message = std::move(o.message);
  options.home = std::move(o.home);
  options.cwd = o.conversation->cwd;
  options.web_search = o.web_search;
  options.external_event_queue = std::move(o.external_event_queue);
  options.conversation = std::move(o.conversation);
  options.request_timeout_ms = o.request_timeout_ms;
  options.allow_interactive_login = o.allow_interactive_login;
  co_return co_await create(std::move(options));
}

void Agent::set_system_prompt(std::optional<std::string> prompt) {
  emit(event::SystemPromptSet{std::move(prompt)});
}

const event::Event& Agent::emit(event::EventDesc desc, std::optional<Uuid> id) {
  event::Event e = event::Event::make(id ? *id : ids_.v4(), std::nullopt, std::move(desc));
  events_.put(e);
  // A resumed agent sets its prompt and tools again: what only restates the conversation is told to the
  // listeners but not stored again, so a long chat's file does not grow by its tool set every turn.
  if (conversation_->restates(e.desc())) return restated_.emplace(std::move(e));
  conversation_->add_event(std::move(e));
  return conversation_->events().back();
}

void Agent::add_listener(Listener listener) { events_.add_listener(std::move(listener), true); }

void Agent::add_listener_past_history(Listener listener) {
  // The history follows the ModelLoaded event the log starts with.
  events_.add_listener_skipping(std::move(listener), 1, static_cast<std::int32_t>(history_size_));
}

void Agent::add_agent_tool(tool::AgentTool t, bool enabled) {
  tool::ToolDesc desc = *t.desc;
  const std::string& name = desc.name;
  if (auto it = tool_index_.find(name); it != tool_index_.end()) {
    tools_[it->second].second = Tool(std::move(t), enabled);
  } else {
    tool_index_.emplace(name, tools_.size());
    tools_.emplace_back(name, Tool(std::move(t), enabled));
  }
  emit(event::ToolAdded{std::move(desc)});
}

void Agent::add_tools(std::vector<tool::AgentTool> tools) {
  for (auto& t : tools) add_agent_tool(std::move(t), true);
}

void Agent::set_enabled_tools(const std::set<std::string, std::less<>>& names) {
  for (auto& [name, t] : tools_) t.set_enabled(names.contains(name));
}

std::vector<tool::ToolDesc> Agent::tools_desc() const {
  std::vector<tool::ToolDesc> out;
  for (const auto& [name, t] : tools_)
    if (t.enabled()) out.push_back(t.desc());
  return out;
}

// ---- queued messages ----

platform::json::value QueuedMessage::to_json() const {
  platform::json::object o;
  o["id"] = id.to_json();
  o["message"] = message.to_openai().to_json();
  o["web_search"] = web_search;
  return o;
}

QueuedMessage QueuedMessage::from_json(const platform::json::value& v,
                                       const std::vector<platform::json::PathElement>& path) {
  if (!v.is_object()) throw platform::json::DecodeError("expected object", path);
  internal::jsonx::Object o(v.as_object());
  QueuedMessage m;
  m.id = o.required<Uuid>("id", path);
  m.message = ai::Message::from_openai(o.required<transport::ChatCompletionMessageParam>("message", path));
  m.web_search = o.optional<bool>("web_search", path).value_or(false);
  return m;
}

platform::json::value to_json(const std::vector<QueuedMessage>& messages) {
  platform::json::array a;
  for (const auto& m : messages) a.push_back(m.to_json());
  return a;
}

}  // namespace agent
