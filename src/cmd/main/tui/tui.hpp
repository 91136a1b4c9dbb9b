#pragma once
// Front end: the full-screen chat. Parses its options, resolves a model, creates a code agent (through the
// agent host) or a plain general agent, opens the full-screen UI and connects its callbacks to the agent.
// Three tasks keep the session going: the UI's event loop, the agent loop (one agent run whenever input
// waits) and the stream flusher (the latest assistant text into the chat log every 120 ms). An event
// listener turns every agent event into a chat-log or status change.

#include <memory>
#include <optional>
#include <string>

#include "agent/agent.hpp"
#include "cmd/main/argument/argument.hpp"
#include "event/event.hpp"
#include "internal/tui/tui.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace cmd::main::tui {

inline constexpr std::string_view kHelpText =
    "Available commands:\n/clear - Clear chat history\n/help - Show this help message\n/model - Show current "
    "model and agent mode\n/exit - Exit the application\n\nStart modes: tarnwick tui --agent code | --agent "
    "general";

struct Options {
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  bool web_search = false;
  std::optional<std::string> log_file;
  std::optional<trelmont::uuid::Uuid> resume;
  std::string agent_kind = "code";
};

// Raises InvalidArgument for an unknown or incomplete argument, a bad --agent value or a bad --resume id.
Options parse_options(cmd::main::argument::Args args);

// The state the session body, the UI callbacks, the event listener, the agent loop and the flusher share.
struct TuiSession {
  bool exit_requested = false;
  std::optional<std::string> pending_stream;
  bool pending_dirty = false;
  // The streamed pieces of the reply being received, joined.
  std::string streamed;
  // The event the listener was handed last (its description's address, which names one event).
  const void* last_handled = nullptr;
  // After a retry notice that came before the listener had caught up with the agent's log: the last event
  // emitted before the notice. The streamed pieces up to it are the failed attempt's and are passed over.
  const void* retried_through = nullptr;
};

// Runs the full-screen chat with the arguments after "tui".
platform::Task<void> tui_interactive(cmd::main::argument::Args args);

// A resumed conversation's history (the agent's events after ModelLoaded, `history_size()` of them) into the
// chat log: the user's messages as the user's entries, the rest as handle_event shows it; idle afterwards.
void show_history(::internal::tui::TUI& ui, TuiSession& session, const agent::Agent& agent);
// One slash command by name (the text after it is not used).
void handle_command(::internal::tui::TUI& ui, agent::Agent& agent, const std::string& kind,
                    const std::string& name, TuiSession& session);
// A model call waits to try a failed attempt again: the status line says `notice`, and the attempt's
// streamed pieces are dropped, its partial reply taken off the screen at once, so the wait shows none of it
// and the next attempt's reply starts an entry of its own instead of following it.
// `last_emitted` is the agent's last event at the notice (none: nothing of the run is in the log).
void show_retry_notice(::internal::tui::TUI& ui, TuiSession& session, const event::Event* last_emitted,
                       std::string_view notice);
// Moves the pending assistant text into the chat log (under the key "default").
void flush_pending_stream(::internal::tui::TUI& ui, TuiSession& session);
// One agent event into the chat log and the UI state.
void handle_event(::internal::tui::TUI& ui, TuiSession& session, const event::Event& e);
// After a run that raised `failure` (its one-line text): busy off, "failed: " and the text in the status
// line, and an "Error: " entry in the chat log.
void show_failed_run(::internal::tui::TUI& ui, TuiSession& session, const std::string& failure);
// The case name of a JSON value with its contents: Null, True, False, Number(n), String("s"), Array([..]),
// Object({"k": ..}).
std::string json_debug(const platform::json::value& v);
// Model, tool or user text made safe to draw: control characters shown inert, tabs as four spaces.
std::string display_text(std::string_view text);

// Writes the text and a line feed to standard output (only before or after the full screen).
platform::Task<void> println(std::string text);

}  // namespace cmd::main::tui
