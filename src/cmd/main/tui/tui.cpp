#include "cmd/main/tui/tui.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "cmd/internal/portavel_startup/portavel_startup.hpp"
#include "cmd/main/main.hpp"
#include "cmd/main/tui/held_errors.hpp"
#include "internal/pino/logger.hpp"
#include "model/loader.hpp"
#include "platform/error.hpp"
#include "platform/loop/termination.hpp"
#include "platform/text/terminal.hpp"
#include "tarnwick/tarnwick.hpp"

namespace cmd::main::tui {

using cmd::main::argument::InvalidArgument;
using ::internal::tui::TUI;

namespace {

constexpr const char* kGeneralPrompt = "You are a concise general-purpose assistant.";
constexpr std::int64_t kFlushIntervalMs = 120;
constexpr std::int64_t kAgentPollMs = 50;
constexpr std::int64_t kBodyPollMs = 100;

std::string agent_kind_of(const std::string& value) {
  if (value == "code" || value == "coder") return "code";
  if (value == "general" || value == "chat") return "general";
  throw InvalidArgument("--agent must be either 'code' or 'general', got '" + value + "'");
}

std::int32_t view_height(const TUI& ui) { return ui.terminal->height - 4; }

}  // namespace

constexpr std::string_view kUsage =
    "Usage: tarnwick tui [options]\n"
    "\n"
    "The full-screen chat.\n"
    "\n"
    "Options:\n"
    "  -p, --prompt <text>    First message, sent at the start\n"
    "  -m, --model <id>       Model to use (for example: openai/gpt-5)\n"
    "  -r, --resume <id>      Continue a saved conversation (with --agent code)\n"
    "  --agent <code|general> The agent: the coding agent (default) or a plain one\n"
    "  --log-file <path>      Write the chat's log records to <path>\n"
    "  --web-search           Give the agent the web search tool";

Options parse_options(cmd::main::argument::Args args) {
  Options o;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) {
      if (a == "--web-search") {
        o.web_search = true;
        ++i;
        continue;
      }
      throw InvalidArgument(a);
    }
    const std::string& next = args[i + 1];
    if (a == "--prompt" || a == "-p") {
      o.prompt = next;
    } else if (a == "--model" || a == "-m") {
      o.model = next;
    } else if (a == "--web-search") {
      o.web_search = true;
      ++i;
      continue;
    } else if (a == "--log-file") {
      o.log_file = next;
    } else if (a == "--agent") {
      o.agent_kind = agent_kind_of(next);
    } else if (a == "--resume" || a == "-r") {
      try {
        o.resume = trelmont::uuid::parse(next);
      } catch (const platform::Error&) {
        throw InvalidArgument("Invalid resume ID: '" + next + "' is not a valid UUID.");
      }
    } else {
      throw InvalidArgument(a);
    }
    i += 2;
  }
  return o;
}

std::string display_text(std::string_view text) {
  std::string safe = platform::terminal::sanitize(text);
  std::string out;
  out.reserve(safe.size());
  for (char c : safe) {
    if (c == '\t')
      out += "    ";
    else
      out += c;
  }
  return out;
}

std::string json_debug(const platform::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "Null";
    case boost::json::kind::bool_:
      return v.get_bool() ? "True" : "False";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "Number(" + platform::json::write(v) + ")";
    case boost::json::kind::string:
      return "String(" + platform::json::write(v) + ")";
    case boost::json::kind::array: {
      std::string out = "Array([";
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        out += json_debug(e);
      }
      return out + "])";
    }
    case boost::json::kind::object: {
      std::string out = "Object({";
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += ", ";
        first = false;
        out += platform::json::write(platform::json::value(m.key())) + ": " + json_debug(m.value());
      }
      return out + "})";
    }
  }
  return "Null";
}

platform::Task<void> println(std::string text) {
  text += "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      co_await platform::sleep_ms(5);
      continue;
    }
    if (n <= 0) throw platform::OsError(errno, "write");
    done += static_cast<std::size_t>(n);
  }
}

void flush_pending_stream(TUI& ui, TuiSession& session) {
  if (session.pending_stream) {
    ui.chat_log.update_assistant(display_text(*session.pending_stream), "default");
    ui.scroll_chat_to_bottom();
    ui.request_render();
  }
  session.pending_stream.reset();
  session.pending_dirty = false;
}

void show_retry_notice(TUI& ui, TuiSession& session, const event::Event* last_emitted,
                       std::string_view notice) {
  // The failed attempt's partial reply goes now: the wait before the next attempt shows none of it.
  if (!session.streamed.empty()) {
    ui.chat_log.drop_streaming_assistant("default");
    session.pending_stream.reset();
    session.pending_dirty = false;
  }
  session.streamed.clear();
  // The listener runs as a task of its own: pieces of the failed attempt may still be on their way to it.
  session.retried_through =
      last_emitted != nullptr && last_emitted->description_address() != session.last_handled
          ? last_emitted->description_address()
          : nullptr;
  ui.state.set_busy(true);
  ui.state.set_activity_status(display_text(notice));
  ui.request_render();
}

void handle_event(TUI& ui, TuiSession& session, const event::Event& e) {
  using K = event::EventDesc::Kind;
  const event::EventDesc& d = e.desc();
  session.last_handled = e.description_address();
  if (session.retried_through != nullptr) {
    // A piece of the attempt being retried: neither its text nor "receiving response" is shown.
    const bool stale = d.kind() == K::AssistantMessageDelta;
    if (session.retried_through == session.last_handled) session.retried_through = nullptr;
    if (stale) return;
  }
  auto set = [&](bool busy, std::string activity) {
    ui.state.set_busy(busy);
    ui.state.set_activity_status(std::move(activity));
  };
  switch (d.kind()) {
    case K::PreConversation:
      session.streamed.clear();
      set(true, "starting conversation");
      break;
    case K::PostConversation:
      flush_pending_stream(ui, session);
      session.streamed.clear();
      set(false, "idle");
      ui.chat_log.finalize_current_assistant("default");
      ui.scroll_chat_to_bottom();
      break;
    case K::MessageQueued:
      set(true, "message queued");
      break;
    case K::PreToolCall: {
      const auto& call = d.get<event::PreToolCall>().tool_call;
      flush_pending_stream(ui, session);
      set(true, "calling tool: " + display_text(call.name));
      ui.chat_log.start_tool(call.id, display_text(call.name), display_text(call.arguments.value_or("")));
      ui.scroll_chat_to_bottom();
      break;
    }
    case K::PostToolCall: {
      const auto& post = d.get<event::PostToolCall>();
      flush_pending_stream(ui, session);
      set(true, "tool done: " + display_text(post.tool_call.name));
      ui.chat_log.update_tool_result(post.tool_call.id, display_text(post.text), !post.result.success);
      ui.scroll_chat_to_bottom();
      break;
    }
    case K::TokenCounted:
      set(true, "tokens: " + std::to_string(d.get<event::TokenCounted>().token_count));
      break;
    case K::ContextPruned: {
      const auto& p = d.get<event::ContextPruned>();
      set(true, "context pruned: " + std::to_string(p.origin_token_count) + " -> " +
                    std::to_string(p.pruned_token_count));
      break;
    }
    case K::AssistantMessageDelta:
      // The reply as it streams in: the pieces so far wait for the next flush like a whole message.
      session.streamed += d.get<event::AssistantMessageDelta>().content;
      session.pending_stream = session.streamed;
      session.pending_dirty = true;
      set(true, "receiving response");
      return;
    case K::AssistantMessage: {
      const std::string& content = d.get<event::AssistantMessage>().content;
      session.streamed.clear();
      set(true, "receiving response");
      if (!::internal::tui::trim_blanks(content).empty()) {
        session.pending_stream = content;
        session.pending_dirty = true;
      }
      return;
    }
    case K::Cancelled:
      flush_pending_stream(ui, session);
      session.streamed.clear();
      set(false, "cancelled");
      break;
    case K::Failed:
      flush_pending_stream(ui, session);
      session.streamed.clear();
      set(false, "failed: " + display_text(json_debug(d.get<event::Failed>().error)));
      break;
    default:
      return;
  }
  ui.request_render();
}

void show_failed_run(TUI& ui, TuiSession& session, const std::string& failure) {
  // A run that raised records no end of its own: what it streamed so far is shown, and the status line
  // leaves "working" for the failure.
  flush_pending_stream(ui, session);
  session.streamed.clear();
  ui.chat_log.finalize_current_assistant("default");
  ui.state.set_busy(false);
  ui.state.set_activity_status("failed: " + display_text(failure));
  ui.chat_log.add_system("Error: " + display_text(failure), ui.terminal->width, view_height(ui));
  ui.scroll_chat_to_bottom();
  ui.request_render();
}

void show_history(TUI& ui, TuiSession& session, const agent::Agent& agent) {
  // The log starts with ModelLoaded; a resumed conversation's events follow it.
  for (std::size_t i = 1; i <= agent.history_size(); ++i) {
    const event::Event& e = agent.events()[i];
    if (const auto* user = e.desc().get_if<event::UserMessage>()) {
      flush_pending_stream(ui, session);
      ui.chat_log.finalize_current_assistant("default");
      ui.chat_log.add_user(display_text(user->content), ui.terminal->width, view_height(ui));
    } else {
      handle_event(ui, session, e);
    }
  }
  flush_pending_stream(ui, session);
  session.streamed.clear();
  ui.chat_log.finalize_current_assistant("default");
  ui.state.set_busy(false);
  ui.state.set_activity_status("idle");
  ui.scroll_chat_to_bottom();
}

void handle_command(TUI& ui, agent::Agent& agent, const std::string& kind, const std::string& name,
                    TuiSession& session) {
  auto [w, h] = ui.terminal->size();
  if (name == "clear") {
    ui.chat_log.clear_all();
  } else if (name == "help") {
    ui.chat_log.add_system(std::string(kHelpText), w, h - 4);
  } else if (name == "model") {
    ui.chat_log.add_system("Current model: " + display_text(agent.model().name) + "\nAgent mode: " + kind, w,
                           h - 4);
  } else if (name == "exit") {
    session.exit_requested = true;
    ui.request_stop();
  } else {
    ui.chat_log.add_system("Unknown command: /" + display_text(name), w, h - 4);
  }
  ui.request_render();
}

namespace {

struct Session {
  Options options;
  std::optional<::internal::pino::Logger> logger;
  model::Model model;
  agent::AgentPtr agent;
  std::unique_ptr<TUI> ui;
  std::shared_ptr<TuiSession> state = std::make_shared<TuiSession>();
  bool ui_started = false, ui_done = false;
};

platform::Task<agent::AgentPtr> create_agent(Session& s) {
  const Options& o = s.options;
  if (o.agent_kind == "general") {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr)
      throw platform::Failure("failed to get current working directory");
    agent::Options a;
    a.name = "General Chat";
    a.model = s.model;
    a.logger = s.logger;
    a.system_prompt = kGeneralPrompt;
    a.cwd = buf;
    a.web_search = o.web_search;
    a.allow_interactive_login = true;
    co_return co_await agent::create(std::move(a));
  }
  if (o.resume) {
    tarnwick::ResumeOptions r;
    r.logger = s.logger;
    r.model = s.model;
    r.id = *o.resume;
    r.web_search = o.web_search;
    r.interactive = true;
    co_return (co_await tarnwick::Tarnwick::resume(std::move(r)))->agent();
  }
  tarnwick::NewOptions n;
  n.logger = s.logger;
  n.model = s.model;
  n.web_search = o.web_search;
  n.interactive = true;
  co_return (co_await tarnwick::Tarnwick::create(std::move(n)))->agent();
}

void submit(Session& s, const std::string& text, bool repaint) {
  TUI& ui = *s.ui;
  ui.chat_log.add_user(display_text(text), ui.terminal->width, view_height(ui));
  ui.state.set_busy(true);
  ui.state.set_activity_status("message queued");
  s.agent->queue_message(ai::Message::user(text));
  if (repaint) ui.request_render();
}

void install_callbacks(Session& s) {
  TUI& ui = *s.ui;
  ui.set_on_submit([&s](const std::string& text) { submit(s, text, true); });
  ui.set_on_command([&s](const std::string& text) {
    auto [name, args] = ::internal::tui::parse_command(text);
    handle_command(*s.ui, *s.agent, s.options.agent_kind, name, *s.state);
  });
  auto quit = [&s] {
    s.state->exit_requested = true;
    s.ui->request_stop();
    s.ui->state.set_activity_status("stopping");
    s.ui->request_render();
  };
  ui.set_on_ctrl_c(quit);
  ui.set_on_ctrl_d(quit);
  ui.editor.set_on_ctrl_c(quit);
  ui.editor.set_on_ctrl_d(quit);
  ui.set_on_ctrl_o([&s] {
    bool expanded = s.ui->state.toggle_tools_expanded();
    s.ui->chat_log.set_tools_expanded(expanded);
    s.ui->request_render();
  });
}

platform::Task<void> ui_task(Session& s) {
  // The screen is marked done however it ends, a cancel too.
  auto done = platform::defer([&s] { s.ui_done = true; });
  co_await s.ui->start();
  s.ui_started = true;
  co_await s.ui->run_event_loop();
}

bool has_input(const agent::Agent& a) {
  return !a.queued_messages().empty() || a.external_event_queue()->size() > 0;
}

// Runs the agent whenever input waits (and once at the start). A failed run is reported in the chat log and
// the loop goes on.
platform::Task<void> agent_loop(Session& s) {
  s.ui->state.set_connection_status("connected");
  s.ui->request_render();
  bool first = true;
  while (!s.state->exit_requested) {
    if (first || has_input(*s.agent)) {
      first = false;
      if (auto failure = co_await platform::failure_of(s.agent->start()))
        show_failed_run(*s.ui, *s.state, tarnwick::failure_line(failure));
    }
    co_await platform::sleep_ms(kAgentPollMs);
  }
}

platform::Task<void> stream_flusher(Session& s) {
  while (!s.state->exit_requested) {
    if (s.state->pending_dirty) flush_pending_stream(*s.ui, *s.state);
    co_await platform::sleep_ms(kFlushIntervalMs);
  }
}

// Leaves the full screen if it was entered; a terminal that can no longer be written to is left as it is.
platform::Task<void> leave_screen(TUI& ui) {
  if (!ui.terminal->alt_screen && !ui.terminal->raw_mode) co_return;
  try {
    co_await ui.stop();
  } catch (const platform::Error&) {
    ui.terminal->io().restore();
  }
}

// While the full screen is up, whatever other parts of the program write to standard output or standard
// error (console loggers) goes into a pipe instead of over the frame, and each line of it becomes a system
// entry of the chat log. The descriptors are put back when the screen is left; what is still in the pipe
// is written to them then.
class OutputCapture {
 public:
  OutputCapture() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    // The pipe's reading end itself, not a path to it: no /proc is needed.
    try {
      reader_ = platform::terminal::Terminal::adopt(p[0]);
    } catch (const platform::Error&) {
      ::close(p[0]);
    }
    if (reader_ && saved_out_ >= 0 && saved_err_ >= 0) {
      ::dup2(p[1], STDOUT_FILENO);
      ::dup2(p[1], STDERR_FILENO);
    } else {
      reader_.reset();
    }
    ::close(p[1]);
  }
  ~OutputCapture() { restore(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Moves complete lines into the chat log until cancelled.
  platform::Task<void> pump(TUI& ui) {
    if (!reader_) co_return;
    while (true) {
      std::string bytes = co_await reader_->read_some(4096);
      if (bytes.empty() || restored_) co_return;
      pending_ += bytes;
      std::size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (::internal::tui::trim_blanks(line).empty()) continue;
        ui.chat_log.add_system(display_text(line), ui.terminal->width, view_height(ui));
        ui.request_render();
      }
    }
  }

  // The descriptors back; what the pipe still holds goes to them.
  void restore() {
    if (saved_out_ < 0) return;
    ::fflush(stdout);
    ::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
    if (!reader_) return;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader_->fd(), buf, sizeof buf)) > 0)
      pending_.append(buf, static_cast<std::size_t>(n));
    if (!pending_.empty() && ::write(STDOUT_FILENO, pending_.data(), pending_.size()) < 0) pending_.clear();
    pending_.clear();
    // The reader stays open until the capture ends: the pump task may still be waiting on it.
    restored_ = true;
  }

 private:
  int saved_out_ = -1, saved_err_ = -1;
  bool restored_ = false;
  std::unique_ptr<platform::terminal::Terminal> reader_;
  std::string pending_;
};

// The status line says the retry of the model call, and the failed attempt's partial reply is let go. The
// screen outlives every turn of the session; `last_emitted` was taken when the notice came.
platform::Task<void> show_retry(TUI* ui, std::shared_ptr<TuiSession> session,
                                const event::Event* last_emitted, transport::RetryNotice notice) {
  show_retry_notice(*ui, *session, last_emitted, notice.text);
  co_return;
}

// The agent's last event, when the run has put one in its log (the resumed history and ModelLoaded are not
// the run's).
const event::Event* last_event_of(const agent::Agent& agent) {
  const auto& log = agent.events();
  return log.size() > agent.history_size() + 1 ? &log[log.size() - 1] : nullptr;
}

platform::Task<void> session_body(Session& s) {
  s.agent = co_await create_agent(s);
  std::string init_error;
  try {
    s.ui = TUI::new_();
  } catch (const std::exception& e) {
    init_error = platform::error_text(e);
  }
  if (!s.ui) {
    co_await println("Failed to initialize TUI: " + init_error);
    co_return;
  }
  TUI& ui = *s.ui;
  ui.state.set_model(display_text(s.agent->model().name));
  ui.state.set_agent_kind(s.options.agent_kind);
  std::string id = s.agent->id().to_string();
  ui.state.set_agent_id(id);
  ui.state.set_session_key(id);
  install_callbacks(s);
  std::shared_ptr<TuiSession> state = s.state;
  // A resumed conversation's earlier exchange is shown once, here; the listener follows what comes after it.
  show_history(ui, *state, *s.agent);
  s.agent->add_listener_past_history([&ui, state](const event::Event& e) -> platform::Task<void> {
    handle_event(ui, *state, e);
    co_return;
  });
  // A model server that fails is retried for about half a minute: the status line says so at each retry.
  s.agent->set_retry_notice(
      [screen = &ui, state, agent = s.agent.get()](const transport::RetryNotice& notice) {
        return show_retry(screen, state, last_event_of(*agent), notice);
      });

  // What was said on standard error before the screen came up (a settings file refused) is shown here.
  const std::vector<std::string> held = HeldErrors::take();
  OutputCapture capture;
  for (const std::string& line : held)
    ui.chat_log.add_system(display_text(line), ui.terminal->width, view_height(ui));
  if (!held.empty()) ui.request_render();
  platform::TaskGroup group;
  group.spawn_background(capture.pump(ui));
  group.spawn(ui_task(s));
  group.spawn(agent_loop(s));
  group.spawn(stream_flusher(s));
  if (s.options.prompt) submit(s, *s.options.prompt, false);

  // Caught by hand (here and at the group's wait): the screen is left on a cancel too.
  std::exception_ptr failure;
  try {
    while (!s.ui_done && !(s.ui_started && (!ui.running || s.state->exit_requested)))
      co_await platform::sleep_ms(s.ui_started ? kBodyPollMs : 10);
  } catch (...) {
    failure = std::current_exception();
  }
  // However the screen came to an end, leave it, and end the agent loop and the flusher too. A turn still
  // running is cancelled, not waited for: its request's connection closes now and no retry follows.
  s.state->exit_requested = true;
  ui.request_stop();
  PLATFORM_SHIELDED([&ui]() { return leave_screen(ui); });
  capture.restore();
  group.cancel();
  try {
    co_await group.wait();
  } catch (...) {
    // By hand: the screen is left on a cancel too.
    if (!failure) failure = std::current_exception();
  }
  PLATFORM_SHIELDED([&ui]() { return leave_screen(ui); });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

platform::Task<void> tui_interactive(cmd::main::argument::Args args) {
  Session s;
  (void)argument::check_options(args, "tarnwick tui", kUsage,
                                {{"--prompt", true, "-p"},
                                 {"--model", true, "-m"},
                                 {"--resume", true, "-r"},
                                 {"--log-file", true},
                                 {"--agent", true},
                                 {"--web-search"}});
  s.options = parse_options(args);
  co_await cmd::internal::portavel_startup::print_status();
  if (s.options.log_file)
    s.logger = ::internal::pino::logger("tarnwick", ::internal::pino::Level::Info,
                                        ::internal::pino::Transport::file(*s.options.log_file));
  model::LoaderOptions lo;
  lo.interactive_login = true;
  std::optional<model::Model> m = co_await model::load(std::nullopt, std::nullopt, s.options.model, lo);
  if (!m) {
    co_await println("No model available; please configure a model first.");
    co_return;
  }
  s.model = std::move(*m);
  if (s.options.agent_kind == "general" && s.options.resume)
    throw InvalidArgument("--resume is currently supported only with --agent code");
  // SIGINT, SIGTERM and SIGHUP (the terminal closed) end the chat as the Ctrl-C key does: the screen is left
  // and the running turn ended (its tool calls' processes get their bounded stop); then the chat exits with
  // 128 + the signal's number. (A cancel of the session instead could land while it leaves the screen, and
  // skip the wait for the turn's end.)
  auto end_chat = [&s] {
    s.state->exit_requested = true;
    if (s.ui) s.ui->request_stop();
  };
  auto ended_by = co_await platform::termination::until_terminated(session_body(s), end_chat);
  if (ended_by) co_await cmd::main::exit_for_signal(s.logger, "ChatEndedBySignal", *ended_by);
}

}  // namespace cmd::main::tui
