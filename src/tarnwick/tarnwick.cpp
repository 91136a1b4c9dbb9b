// The agent host: creating and resuming agents, and running their turns.
#include "tarnwick/tarnwick.hpp"

#include "agent/persona.hpp"
#include "conversation/manager.hpp"
#include "platform/error.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"
#include "trelmont/rand/rand.hpp"
#include "trelmont/uuid/generator.hpp"

namespace tarnwick {

std::string default_log_path() {
  const std::string home = trelmont::os::home();
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(home),
                                             "tarnwick", "logs/tarnwick.jsonl");
}

internal::pino::Logger default_logger() {
  return internal::pino::logger("tarnwick", internal::pino::Level::Info,
                                internal::pino::Transport::parse("file:" + default_log_path()));
}

const std::string& system_prompt() {
  static const std::string prompt = std::string(agent::persona_prompt()) + "\n" + std::string(todo_guide()) +
                                    "\n" + std::string(search_files_guide());
  return prompt;
}

platform::Task<TarnwickPtr> Tarnwick::create(NewOptions o) {
  internal::pino::Logger logger = o.logger ? *o.logger : default_logger();
  std::string cwd;
  if (o.cwd) {
    // The workspace as an absolute, normalised path: "." and "./x" confine the tools as their absolute forms.
    cwd = trelmont::pathx::normalize(trelmont::pathx::resolve(*o.cwd));
  } else {
    try {
      cwd = trelmont::os::cwd();
    } catch (const std::exception&) {
      throw platform::Failure("failed to get current working directory");
    }
  }
  agent::Options a;
  a.name = std::move(o.name);
  a.model = std::move(o.model);
  a.logger = logger;
  a.system_prompt = system_prompt();
  a.message = std::move(o.initial_message);
  a.home = std::move(o.home);
  a.cwd = cwd;
  a.web_search = o.web_search;
  a.allow_interactive_login = o.interactive;
  auto made = co_await agent::create(std::move(a));
  setup_agent(*made, cwd, o.restricted_tools, o.web_search);
  co_return std::make_shared<Tarnwick>(std::move(logger), std::move(made));
}

namespace {

// The folder a conversation's record names as text. A folder whose name is not UTF-8 is recorded as text
// allows (U+FFFD in its name), which names no folder: the working folder whose text form the record holds is
// the one it was.
std::string recorded_folder(const std::string& recorded) {
  try {
    const std::string here = trelmont::os::cwd();
    if (here != recorded && trelmont::fsx::as_text(here) == recorded) return here;
  } catch (const std::exception&) {
    // ignored: without a working folder the record's own text is all there is.
  }
  return recorded;
}

}  // namespace

platform::Task<TarnwickPtr> Tarnwick::resume(ResumeOptions o) {
  internal::pino::Logger logger = o.logger ? *o.logger : default_logger();
  std::string home = o.home ? *o.home : trelmont::os::home();
  auto source = std::make_shared<trelmont::uuid::ChaCha8Source>(trelmont::rand::chacha8());
  auto manager = co_await conversation::Manager::open(source, &trelmont::clock::epoch, home);
  auto conversation = co_await manager->load(o.id);
  if (!conversation) throw platform::Failure("Conversation with id '" + o.id.to_string() + "' not found.");
  const bool web_search = o.web_search.value_or(conversation->web_search);
  const std::string cwd = recorded_folder(conversation->cwd);
  agent::LoadOptions l;
  l.model = std::move(o.model);
  l.conversation = std::move(conversation);
  l.logger = logger;
  l.home = home;
  l.message = std::move(o.initial_message);
  l.web_search = web_search;
  l.allow_interactive_login = o.interactive;
  auto made = co_await agent::load(std::move(l));
  setup_agent(*made, cwd, false, web_search);
  co_return std::make_shared<Tarnwick>(std::move(logger), std::move(made));
}

platform::Task<void> Tarnwick::start(std::optional<std::string> message) {
  if (message) agent_->queue_message(ai::Message::user(std::move(*message)), agent_->web_search());
  platform::TaskGroup group;
  group.spawn(agent_->start());
  co_await group.wait();
}

}  // namespace tarnwick
