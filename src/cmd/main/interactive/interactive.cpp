#include "cmd/main/interactive/interactive.hpp"

#include <memory>
#include <string>
#include <vector>

#include "cmd/internal/portavel_startup/portavel_startup.hpp"
#include "cmd/main/interactive/chat.hpp"
#include "cmd/main/interactive/options.hpp"
#include "cmd/main/main.hpp"
#include "cmd/main/tui/tui.hpp"
#include "internal/pino/logger.hpp"
#include "internal/readline/readline.hpp"
#include "model/loader.hpp"
#include "platform/allocator.hpp"
#include "platform/loop/termination.hpp"
#include "tarnwick/tarnwick.hpp"

namespace cmd::main::interactive {

namespace {

// The chat's view of the agent host.
class HostAdapter : public ChatHost {
 public:
  explicit HostAdapter(tarnwick::TarnwickPtr host) : host_(std::move(host)) {}
  void add_listener(Listener listener) override {
    host_->agent()->add_listener_past_history(std::move(listener));
  }
  std::vector<event::Event> history() override {
    // The log starts with ModelLoaded; a resumed conversation's events follow it.
    const agent::Agent& agent = *host_->agent();
    std::vector<event::Event> events;
    events.reserve(agent.history_size());
    for (std::size_t i = 1; i <= agent.history_size(); ++i) events.push_back(agent.events()[i]);
    return events;
  }
  void set_retry_notice(transport::RetryNoticeCallback notice) override {
    host_->agent()->set_retry_notice(std::move(notice));
  }
  void set_before_tool_call(const std::function<platform::Task<void>()>& hook) override {
    host_->agent()->set_before_tool_call(hook);
  }
  platform::Task<void> start(std::string message) override { co_await host_->start(std::move(message)); }
  std::vector<std::string> clear_inputs() override {
    std::vector<std::string> texts;
    for (const agent::QueuedMessage& q : host_->agent()->clear_inputs()) texts.push_back(q.message.content());
    return texts;
  }

 private:
  tarnwick::TarnwickPtr host_;
};

std::unique_ptr<::internal::readline::Interface> make_editor() {
  auto editor = ::internal::readline::interface();
  if (auto path = history_path()) editor->keep_history_in(*path);
  return editor;
}

}  // namespace

platform::Task<void> interactive(cmd::main::argument::Args args) {
  Options options = parse_options(args);
  if (options.tui) {
    std::vector<std::string> rest;
    for (const std::string& a : args) {
      if (a != "--tui") rest.push_back(a);
    }
    co_await cmd::main::tui::tui_interactive(rest);
    co_return;
  }

  // Every round of the chat builds its request and its save from the whole history and frees them again;
  // with the delay those growing passes stayed resident for a while, by amounts that depended on when the
  // reading came, so the chat's resident size grew two to three times as fast as its conversation.
  platform::allocator::return_freed_memory_at_once();
  co_await cmd::internal::portavel_startup::print_status();

  std::optional<::internal::pino::Logger> logger;
  if (options.log_file) {
    logger = ::internal::pino::logger("tarnwick", ::internal::pino::Transport::file(*options.log_file));
  }
  // A terminal front end: a codex/ or copilot/ selector may start an interactive login.
  std::optional<model::Model> model =
      co_await model::load(std::nullopt, std::nullopt, options.model, {.interactive_login = true});
  if (!model) {
    // Nothing was chatted: a script that started the chat learns so from the status.
    co_await println("No model available; please configure a model first.");
    throw cmd::main::ExitStatus(1);
  }
  cmd::main::require_terminal("The chat");

  tarnwick::TarnwickPtr host;
  if (options.resume) {
    tarnwick::ResumeOptions resume;
    resume.logger = logger;
    resume.model = *model;
    resume.id = *options.resume;
    resume.web_search = options.web_search;
    resume.interactive = true;
    host = co_await tarnwick::Tarnwick::resume(std::move(resume));
  } else {
    tarnwick::NewOptions create;
    create.logger = logger;
    create.model = *model;
    create.web_search = options.web_search;
    create.interactive = true;
    host = co_await tarnwick::Tarnwick::create(std::move(create));
  }
  HostAdapter adapter(host);
  // SIGINT, SIGTERM and SIGHUP (the terminal closed) end the running turn first (its tool calls' processes
  // get their bounded stop), then the chat, with 128 + the signal's number. Ctrl-C typed at the chat is a
  // key, not a signal: it cancels the running turn and the chat goes on.
  auto ended_by =
      co_await platform::termination::until_terminated(chat_loop(adapter, options.prompt, make_editor));
  if (ended_by) co_await cmd::main::exit_for_signal(logger, "ChatEndedBySignal", *ended_by);
}

}  // namespace cmd::main::interactive
