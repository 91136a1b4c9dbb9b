#pragma once
// The status values of the full-screen chat, the spinner it carries (never animated), and the split of a
// slash command into its name and the rest.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/tui/style.hpp"

namespace internal::tui {

struct TuiState {
  std::string connection_status = "connecting";
  std::string activity_status = "idle";
  bool busy = false;
  std::string model = "unknown";
  std::string agent_kind = "general";
  std::string agent_id = "default";
  std::string session_key = "default";
  bool tools_expanded = false;

  static TuiState new_() { return {}; }
  void set_connection_status(std::string s) { connection_status = std::move(s); }
  void set_activity_status(std::string s) { activity_status = std::move(s); }
  void set_busy(bool b) { busy = b; }
  void set_model(std::string s) { model = std::move(s); }
  void set_agent_kind(std::string s) { agent_kind = std::move(s); }
  void set_agent_id(std::string s) { agent_id = std::move(s); }
  void set_session_key(std::string s) { session_key = std::move(s); }
  // Flips the flag and returns the new value; the caller applies it to the chat log.
  bool toggle_tools_expanded() { return tools_expanded = !tools_expanded; }
};

struct Loader {
  std::vector<std::string> frames{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  std::int32_t frame_index = 0;
  std::string message;
  bool running = false;
  TextStyle style;

  static Loader new_() { return {}; }
  void stop() { running = false; }
};

// (name, arguments) of a slash command: the text trimmed of tab, LF, CR and space, without its leading "/",
// split at single spaces; the arguments are the parts after the first joined with one space. Two empty texts
// when the trimmed text does not begin with "/".
std::pair<std::string, std::string> parse_command(std::string_view text);

// The text without tab, line feed, carriage return and space at both ends.
std::string_view trim_blanks(std::string_view text);

}  // namespace internal::tui
