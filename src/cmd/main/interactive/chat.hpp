#pragma once
// The read-and-run loop of the interactive line-mode chat: one line editor on the terminal, one agent turn
// per finished line, the agent's tool calls, tool results and replies printed as they happen, Ctrl-C
// cancelling the running turn (or discarding the edit line when none runs), and the end of input ending the
// chat.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.hpp"
#include "platform/loop/async.hpp"
#include "transport/retry_notice.hpp"

namespace internal::readline {
class Interface;
}

namespace cmd::main::interactive {

// What the chat needs of the agent host.
class ChatHost {
 public:
  using Listener = std::function<platform::Task<void>(const event::Event&)>;
  virtual ~ChatHost() = default;
  // Registers a reader of the agent's event log from the first event after a resumed conversation's
  // history on (the chat shows the history once, at its start, from `history`).
  virtual void add_listener(Listener listener) = 0;
  // The events of the resumed conversation the chat goes on with, in order; none for a new chat.
  virtual std::vector<event::Event> history() = 0;
  // Told before a model call waits to try a failed attempt again.
  virtual void set_retry_notice(transport::RetryNoticeCallback notice) = 0;
  // Awaited before each tool call runs; what it raises ends the turn (none by default).
  virtual void set_before_tool_call(const std::function<platform::Task<void>()>& /*hook*/) {}
  // Queues the message and runs one agent turn to its end.
  virtual platform::Task<void> start(std::string message) = 0;
  // Takes back the messages still waiting in the agent's queue; their texts, in queue order.
  virtual std::vector<std::string> clear_inputs() = 0;
};

// Writes the text and "\n" to the standard output; raises the stream's error.
platform::Task<void> println(std::string_view text);

// The lines the chat prints for one agent event (none for most kinds). Text from the model and the tools is
// made safe for the terminal first.
std::vector<std::string> display_lines(const event::EventDesc& desc);

// The lines that show one event of a resumed conversation's history: the user's messages after the "$ "
// prompt (their further lines after "| ", as the editor shows them), everything else as display_lines.
std::vector<std::string> history_lines(const event::EventDesc& desc);

// Takes the waiting messages back from the agent and puts the first one into the edit line.
platform::Task<void> clear_inputs_and_prompt(ChatHost& host, ::internal::readline::Interface& editor);

using EditorFactory = std::function<std::unique_ptr<::internal::readline::Interface>()>;

// Runs the chat until the editor's input ends or another error of the editor ends it, which this raises.
// `make_editor` creates the line editor (switching the terminal to raw mode) after the display has been
// registered on the host; its failure ends the chat before anything is read.
platform::Task<void> chat_loop(ChatHost& host, std::optional<std::string> initial_prompt,
                               EditorFactory make_editor);

// Where the chat keeps its input history: "history" in the product's state directory under the suite root of
// the user's home directory; none when the home directory is unknown.
std::optional<std::string> history_path();

}  // namespace cmd::main::interactive
