#pragma once
// The entries of the full-screen chat log and the styled lines each one renders at a terminal width.
// Components are shared by reference: an update through any holder shows in the log. Each keeps the layout
// of its texts (TextLayout) for the width it was last shown at: a text changes only through its setter,
// which tells the layout.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/tui/layout.hpp"

namespace internal::tui {

struct UserMessage {
  std::string text;
  mutable TextLayout layout;
  static std::shared_ptr<UserMessage> new_(std::string text);
};

struct AssistantMessage {
  std::string text;
  bool streaming = false;
  mutable TextLayout layout;
  static std::shared_ptr<AssistantMessage> new_(std::string text);
  void set_text(std::string t) {
    layout.changing(text, t);
    text = std::move(t);
  }
  void set_streaming(bool s) { streaming = s; }
  std::int32_t get_preferred_height(std::int32_t width) const;
};

struct SystemMessage {
  std::string text;
  mutable TextLayout layout;
  static std::shared_ptr<SystemMessage> new_(std::string text);
  std::int32_t get_preferred_height(std::int32_t width) const;
};

// Tool status: 0 pending, 1 running, 2 finished, 3 failed.
struct ToolExecution {
  std::string name, args, result;
  std::int32_t status = 0;
  bool expanded = false;
  mutable TextLayout args_layout, result_layout;
  static std::shared_ptr<ToolExecution> new_(std::string name, std::string args);
  void set_args(std::string a) {
    args_layout.changing(args, a);
    args = std::move(a);
  }
  void set_status(std::int32_t s) { status = s; }
  void set_expanded(bool e) { expanded = e; }
  // result = text; status 3 when is_error, else 2.
  void set_result(std::string text, bool is_error);
  std::int32_t get_preferred_height(std::int32_t width) const;
};

struct Spacer {
  std::int32_t lines = 0;
  static std::shared_ptr<Spacer> new_(std::int32_t lines);
};

// One chat-log entry: User, Assistant, System, Tool or Spacer, in this order.
struct MessageComponent {
  using Value =
      std::variant<std::shared_ptr<UserMessage>, std::shared_ptr<AssistantMessage>,
                   std::shared_ptr<SystemMessage>, std::shared_ptr<ToolExecution>, std::shared_ptr<Spacer>>;
  Value value;

  static MessageComponent User(std::shared_ptr<UserMessage> m) { return {std::move(m)}; }
  static MessageComponent Assistant(std::shared_ptr<AssistantMessage> m) { return {std::move(m)}; }
  static MessageComponent System(std::shared_ptr<SystemMessage> m) { return {std::move(m)}; }
  static MessageComponent Tool(std::shared_ptr<ToolExecution> m) { return {std::move(m)}; }
  static MessageComponent Spacer_(std::shared_ptr<Spacer> m) { return {std::move(m)}; }

  // The record when the component is of that kind, else null.
  template <class T>
  T* as() const {
    auto* p = std::get_if<std::shared_ptr<T>>(&value);
    return p ? p->get() : nullptr;
  }

  // The number of lines `render_component_lines` gives at `width`, computed without styling.
  std::int32_t get_preferred_height(std::int32_t width) const;
};

// The component's lines, styled with the default theme; not cut to the width (a line of a system message far
// wider than the width ends a little past it, where a cut to the width cuts it as it cuts the whole line).
std::vector<std::string> render_component_lines(const MessageComponent& c, std::int32_t width);
// Its lines from `from` to `to` (cut to the height): only those are styled.
std::vector<std::string> render_component_lines(const MessageComponent& c, std::int32_t width,
                                                std::int32_t from, std::int32_t to);

}  // namespace internal::tui
