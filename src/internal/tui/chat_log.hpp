#pragma once
// The message list of the full-screen chat: components oldest first, keyed lookups of the streamed assistant
// reply and of tool calls, a bound on the number of components, and the scroll state of the chat area.
// Heights and lines come from each component's kept layout (laid out once for a width, again only where
// its text changed); the view styles only the lines it shows. The log never writes to the terminal.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/tui/component.hpp"
#include "internal/tui/style.hpp"

namespace internal::tui {

class ChatLog {
 public:
  std::vector<MessageComponent> components;
  std::map<std::string, std::int32_t> tool_indexes;
  std::map<std::string, std::int32_t> assistant_indexes;
  bool tools_expanded = false;
  bool follow = true;
  std::int32_t scroll_offset = 0;
  std::int32_t max_components = 180;

  // Adds at the end, then drops the oldest components beyond `max_components`.
  void append(MessageComponent c);
  void prune_overflow();
  // A one-line spacer and the message; then scrolls to the bottom.
  void add_user(std::string text, std::int32_t width, std::int32_t view_height);
  void add_system(std::string text, std::int32_t width, std::int32_t view_height);
  // A new streaming reply under `key`.
  std::shared_ptr<AssistantMessage> start_assistant(std::string text, const std::string& key = "default");
  // Replaces the text of the reply under `key`, or starts one.
  void update_assistant(std::string text, const std::string& key = "default");
  // Ends the reply under `key` and forgets the key.
  void finalize_current_assistant(const std::string& key = "default");
  // Removes the reply under `key` while it still streams (a failed attempt's partial reply) and forgets the
  // key; an ended reply stays.
  void drop_streaming_assistant(const std::string& key = "default");
  // The tool entry of `id` (its arguments replaced), or a new running one.
  std::shared_ptr<ToolExecution> start_tool(const std::string& id, std::string name, std::string args);
  void update_tool_result(const std::string& id, std::string result, bool is_error);
  void set_tools_expanded(bool flag);
  void clear_all();

  // Exactly `view_height` lines (none when it is not positive) from `scroll_offset` on.
  std::vector<std::string> visible_lines(std::int32_t width, std::int32_t view_height) const;
  std::int32_t get_preferred_height(std::int32_t width) const;
  void scroll_up(std::int32_t lines);
  void scroll_down(std::int32_t lines, std::int32_t width, std::int32_t view_height);
  void scroll_to_bottom(std::int32_t width, std::int32_t view_height);
  void maybe_scroll_to_bottom(std::int32_t width, std::int32_t view_height);
  void normalize_scroll(std::int32_t width, std::int32_t view_height);

 private:
  std::int32_t bottom_offset(std::int32_t width, std::int32_t view_height) const;
  template <class T>
  T* lookup(const std::map<std::string, std::int32_t>& m, const std::string& key) const;
};

// A one-line text of the screen (header, status, footer), possibly styled.
struct Text {
  std::string text;
  std::vector<std::string> lines{""};
  TextStyle style;
  static Text new_(std::string text);
  void set_text(std::string t);
};

}  // namespace internal::tui
