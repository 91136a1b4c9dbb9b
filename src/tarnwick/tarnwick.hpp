#pragma once
// The agent host every local front end talks to a model through: it turns a resolved model into an agent
// with the built-in system prompt and tool set, or rebuilds one from a saved conversation, and runs turns.
// The host holds a logger and its agent, nothing else; it is shared by reference.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "internal/pino/logger.hpp"
#include "model/model.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace tarnwick {

// The two tool guides, and the system prompt made of the persona (agent::persona_prompt) and them joined by
// "\n".
std::string_view todo_guide();
std::string_view search_files_guide();
const std::string& system_prompt();

// The one line a chat shows for a failed turn: the model call's summary ("HTTP 401: <body>"), where a JSON
// error body gives way to the provider's message, with line breaks and the blanks around them folded into
// one space. Any other error gives its text form in a person's words (readable_line). Never fails.
std::string failure_line(std::exception_ptr e);
// `text` with the debug forms of errors in it told in a person's words: "Failure(<m>)" as <m>,
// "JsonDecodeError((<pointer>, <m>))" as what was expected "at <pointer>", a generic decoder's fixed text as
// what it expected, a named error's "Quorbel/..." name as its case in words. The logs keep the text forms.
std::string readable_line(std::string_view text);
// The decode error in a person's words: readable_line of its text form.
std::string readable_decode(const platform::json::DecodeError& e);

// <suite root of the home (or ".")>/.ostrane/products/tarnwick/logs/tarnwick.jsonl. Never fails.
std::string default_log_path();
// "tarnwick" at Info on the default log file.
internal::pino::Logger default_logger();

// Registers the built-in tools on a fresh agent: the full coding set, or the restricted set (list, read and
// write files, and the web tools when `web_search`). Every tool is registered enabled, in a fixed order.
void setup_agent(agent::Agent& agent, const std::string& cwd, bool restricted, bool web_search);

struct NewOptions {
  std::optional<std::string> name;
  std::optional<internal::pino::Logger> logger;  // none: default_logger()
  model::Model model;
  std::optional<std::string> home;  // none: the user's home directory
  std::optional<std::string> cwd;   // none: the process's current directory
  std::optional<std::string> initial_message;
  bool web_search = false;
  bool restricted_tools = false;
  // Set by terminal front ends only: the model transports may then start an interactive login.
  bool interactive = false;
};

struct ResumeOptions {
  std::optional<internal::pino::Logger> logger;
  model::Model model;
  std::optional<std::string> home;
  trelmont::uuid::Uuid id;
  std::optional<std::string> initial_message;
  std::optional<bool> web_search;  // none: the conversation's stored flag
  bool interactive = false;
};

class Tarnwick;
using TarnwickPtr = std::shared_ptr<Tarnwick>;

class Tarnwick {
 public:
  Tarnwick(internal::pino::Logger logger, agent::AgentPtr agent)
      : logger_(std::move(logger)), agent_(std::move(agent)) {}

  // A new agent with the system prompt and the built-in tools. Raises "failed to get current working
  // directory" (a Failure) and the errors of agent creation.
  static platform::Task<TarnwickPtr> create(NewOptions options);
  // The agent of a saved conversation, in its recorded working directory, with the full tool set. Raises
  // "Conversation with id '<id>' not found." and the errors of the store and agent creation.
  static platform::Task<TarnwickPtr> resume(ResumeOptions options);

  // Queues `message` (when given) and runs one agent turn to its end; the turn's error passes through.
  platform::Task<void> start(std::optional<std::string> message = std::nullopt);
  // Does nothing; the host holds nothing to release.
  void close() {}

  const internal::pino::Logger& logger() const { return logger_; }
  const agent::AgentPtr& agent() const { return agent_; }

 private:
  internal::pino::Logger logger_;
  agent::AgentPtr agent_;
};

}  // namespace tarnwick
