#include "cmd/main/interactive/chat.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "internal/readline/readline.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/text/terminal.hpp"
#include "tarnwick/tarnwick.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace cmd::main::interactive {

namespace readline = ::internal::readline;
using platform::terminal::sanitize;

namespace {

constexpr std::string_view kPrompt = "$ ";

std::string tool_call_line(const ai::ToolCall& call) {
  std::string name = sanitize(call.name);
  if (!call.arguments) return "% " + name;
  try {
    platform::json::value v = platform::json::parse(*call.arguments);
    return "% " + name + " " + sanitize(platform::json::write_pretty(v));
  } catch (const std::exception&) {
    return "% " + name + "\n  " + sanitize(*call.arguments);
  }
}

bool has_visible_text(std::string_view s) { return s.find_first_not_of("\t\n\r ") != std::string_view::npos; }

}  // namespace

namespace {

// A line at least this long is written from a worker: a terminal takes the time it needs to draw it (a
// tool's output of megabytes), and the loop serves the chat meanwhile.
constexpr std::size_t kLineWrittenOffLoopBytes = std::size_t{64} << 10;

// Writes the text and "\n" to the descriptor, waiting until it takes more when it is non-blocking: blocking,
// for a worker. Raises the stream's error.
void write_line_blocking(int fd, std::string_view text) {
  // A short line goes out in one write with its line feed.
  std::string joined;
  std::string_view pieces[2] = {text, "\n"};
  std::size_t count = 2;
  if (text.size() < kLineWrittenOffLoopBytes) {
    joined.reserve(text.size() + 1);
    joined.append(text).push_back('\n');
    pieces[0] = joined;
    count = 1;
  }
  for (std::size_t k = 0; k < count; ++k) {
    const std::string_view piece = pieces[k];
    std::size_t done = 0;
    while (done < piece.size()) {
      ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) throw platform::OsError(errno, "poll");
      } else {
        throw platform::OsError(n < 0 ? errno : EIO, "write");
      }
    }
  }
}

// Writes the text and "\n" to the descriptor; raises the stream's error.
platform::Task<void> write_line(int fd, std::string_view text) {
  if (text.size() >= kLineWrittenOffLoopBytes) {
    co_await platform::run_blocking_void([fd, text] { write_line_blocking(fd, text); });
    co_return;
  }
  std::string line(text);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      co_await platform::sleep_ms(5);
    } else {
      throw platform::OsError(n < 0 ? errno : EIO, "write");
    }
  }
}

// Writes the line to the descriptor above the editor's prompt and line, which may be on the screen while a
// turn runs (text typed ahead): the reply starts on a line of its own, and the typed text follows below it.
platform::Task<void> show_line(readline::Interface* editor, std::string line, int fd) {
  if (editor == nullptr) {
    co_await write_line(fd, line);
    co_return;
  }
  co_await editor->write_above([fd, &line]() { return write_line(fd, line); });
}

// show_line of each line, with the editor the slot holds when each is shown.
platform::Task<void> show_lines(std::shared_ptr<readline::Interface*> editor, std::vector<std::string> lines,
                                int fd) {
  for (std::string& line : lines) co_await show_line(*editor, std::move(line), fd);
}

}  // namespace

platform::Task<void> println(std::string_view text) { co_await write_line(STDOUT_FILENO, text); }

std::vector<std::string> display_lines(const event::EventDesc& desc) {
  std::vector<std::string> lines;
  if (const auto* pre = desc.get_if<event::PreToolCall>()) {
    lines.push_back(tool_call_line(pre->tool_call));
  } else if (const auto* post = desc.get_if<event::PostToolCall>()) {
    for (std::string_view piece : readline::split(post->text, '\n')) lines.push_back("> " + sanitize(piece));
  } else if (const auto* reply = desc.get_if<event::AssistantMessage>()) {
    if (has_visible_text(reply->content)) lines.push_back(sanitize(reply->content));
  }
  return lines;
}

std::vector<std::string> history_lines(const event::EventDesc& desc) {
  if (const auto* user = desc.get_if<event::UserMessage>()) {
    std::string line(kPrompt);
    for (char c : sanitize(user->content)) {
      if (c == '\n') {
        line += "\n| ";
      } else {
        line += c;
      }
    }
    return {line};
  }
  return display_lines(desc);
}

platform::Task<void> clear_inputs_and_prompt(ChatHost& host, readline::Interface& editor) {
  std::vector<std::string> removed = host.clear_inputs();
  if (removed.empty()) co_return;
  editor.set_prompt(std::string(kPrompt));
  editor.set_line(removed.front());
  co_await editor.prompt();
}

namespace {

struct ChatState {
  ChatHost& host;
  std::unique_ptr<readline::Interface> editor;
  platform::TaskGroup* current_turn = nullptr;  // the running turn's group; null while idle
  std::uint64_t interrupts_before_turn = 0;     // the editor's Ctrl-C presses when the turn began
};

// Before a tool call runs, the keys typed so far are taken: a Ctrl-C pressed while the call streamed in
// (the loop busy with the reply, the key still unread) ends the turn before the call runs, not after.
platform::Task<void> take_keys_before_tool_call(std::shared_ptr<ChatState*> slot) {
  if (*slot == nullptr) co_return;
  co_await (*slot)->editor->keys_taken();
  if (*slot != nullptr && (*slot)->editor->interrupts() != (*slot)->interrupts_before_turn)
    throw platform::CancelledError();
}

platform::Task<void> turn_task(ChatState& chat, std::string message) {
  // Caught by hand: a cancelled turn ends quietly.
  std::exception_ptr failure;
  try {
    co_await chat.host.start(std::move(message));
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled turn (Ctrl-C) has been answered already by the interrupt watcher.
  if (!failure || platform::is_cancellation(failure)) co_return;
  co_await show_line(chat.editor.get(), "! " + sanitize(tarnwick::failure_line(failure)), STDOUT_FILENO);
  co_await clear_inputs_and_prompt(chat.host, *chat.editor);
}

platform::Task<void> run_turn(ChatState& chat, std::string message) {
  platform::TaskGroup turn;
  chat.interrupts_before_turn = chat.editor->interrupts();
  turn.spawn_ignoring_failure(turn_task(chat, std::move(message)));
  chat.current_turn = &turn;
  try {  // caught by hand: the turn is let go of on a cancel too
    co_await turn.wait();
  } catch (...) {
    chat.current_turn = nullptr;
    if (platform::is_cancellation(std::current_exception())) throw;
  }
  chat.current_turn = nullptr;
}

platform::Task<void> interrupt_watcher(ChatState& chat) {
  readline::Interface& editor = *chat.editor;
  while (true) {
    try {
      co_await editor.start();
      continue;
    } catch (const readline::Aborted&) {
    }
    if (chat.current_turn != nullptr) {
      chat.current_turn->cancel();
      co_await clear_inputs_and_prompt(chat.host, editor);
    } else {
      // Discards the edit line: the cursor goes below the whole line first, so a wrapped line stays intact.
      co_await editor.clear_line();
      editor.set_prompt(std::string(kPrompt));
      co_await editor.prompt();
    }
  }
}

// The terminal's signals: a continued chat is raw again. At SIGINT, SIGTERM and SIGHUP the termination
// watch (interactive.cpp) puts the terminal's own mode back at once, ends the turn and then the chat.
platform::Task<void> signal_watcher(platform::terminal::SignalWatcher& signals) {
  while (true) (void)co_await signals.next();
}

platform::Task<void> main_loop(ChatState& chat, std::optional<std::string> initial_prompt) {
  if (initial_prompt) {
    // The prompt given with -p is shown as typed, every control in it inert and a line feed inside it
    // escaped, as the line writer shows a line: it cannot set the title, write the clipboard or move the
    // cursor.
    std::string echo = platform::terminal::shown_line(std::string(kPrompt) + *initial_prompt);
    echo.pop_back();
    co_await println(echo);
    co_await run_turn(chat, *initial_prompt);
  }
  while (true) {
    chat.editor->set_prompt(std::string(kPrompt));
    // Text typed while the turn ran stays in the line, the cursor where the typing left it.
    co_await chat.editor->prompt(true);
    std::string line = co_await chat.editor->read_line();
    co_await run_turn(chat, std::move(line));
  }
}

}  // namespace

platform::Task<void> chat_loop(ChatHost& host, std::optional<std::string> initial_prompt,
                               EditorFactory make_editor) {
  // What the chat writes goes above the editor's line once the editor is up; the slot is emptied when the
  // chat ends, as the editor goes.
  auto editor = std::make_shared<readline::Interface*>(nullptr);
  host.add_listener(
      [editor](const event::Event& e) { return show_lines(editor, display_lines(e.desc()), STDOUT_FILENO); });
  // A model server that fails is retried for about half a minute: each retry is said on the standard error.
  host.set_retry_notice([editor](const transport::RetryNotice& notice) {
    return show_lines(editor, {sanitize(notice.text)}, STDERR_FILENO);
  });
  // A resumed chat shows its earlier exchange once, before the first prompt. Its lines are made and written
  // on a worker: a record may be megabytes (a tool's output) to sanitize, split and draw. Nothing else runs
  // yet that writes to the terminal, and the events never change.
  if (std::vector<event::Event> history = host.history(); !history.empty())
    co_await platform::run_blocking_void([history = std::move(history)] {
      for (const event::Event& e : history)
        for (const std::string& line : history_lines(e.desc())) write_line_blocking(STDOUT_FILENO, line);
    });
  ChatState chat{host, make_editor()};
  *editor = chat.editor.get();
  auto state = std::make_shared<ChatState*>(&chat);
  host.set_before_tool_call([state] { return take_keys_before_tool_call(state); });
  struct Forget {
    std::shared_ptr<readline::Interface*> slot;
    std::shared_ptr<ChatState*> state;
    ~Forget() {
      *slot = nullptr;
      *state = nullptr;
    }
  } forget{editor, state};
  platform::terminal::SignalWatcher signals;
  platform::TaskGroup group;
  group.spawn_background(interrupt_watcher(chat));
  group.spawn_background(signal_watcher(signals));
  group.spawn(main_loop(chat, std::move(initial_prompt)));
  bool ended = false;
  try {
    co_await group.wait();
  } catch (const readline::Eof&) {
    // The end of input (Ctrl-D on an empty line, or the terminal gone) is the chat's normal end.
    ended = true;
  }
  if (!ended) co_return;
  // The prompt's line is ended, so the shell's prompt starts on a fresh line.
  (void)co_await platform::failure_of(chat.editor->terminal().write("\r\n"));
}

std::optional<std::string> history_path() {
  std::string home;
  try {
    home = trelmont::os::home();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (home.empty()) return std::nullopt;
  std::string suite = trelmont::ostrane::suite_root_for_workspace_root(home);
  std::string path = trelmont::ostrane::product_artifact(suite, "tarnwick", "history");
  // The folders on the way are made each beneath the one above it, never following a link, and checked to
  // be the user's (0700 whatever the umask): in a home others may add names to (a sticky one), a link
  // planted meanwhile is refused, never followed (RefusedEntry, which ends the chat naming it).
  try {
    (void)trelmont::fsx::make_state_folders(trelmont::pathx::dirname(path));
  } catch (const platform::OsError&) {
    // ignored: the history's own open names what is missing.
  }
  return path;
}

}  // namespace cmd::main::interactive
