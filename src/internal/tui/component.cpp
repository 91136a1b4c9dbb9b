#include "internal/tui/component.hpp"

#include <algorithm>

#include "internal/tui/style.hpp"
#include "internal/tui/text.hpp"

namespace internal::tui {

namespace {

std::int32_t wrapped_count(const std::string& text, std::int32_t width) {
  std::int32_t n = 0;
  for (const std::string& piece : split_lines(text))
    n += static_cast<std::int32_t>(wrap_text(piece, width).size());
  return n;
}

void append_wrapped(std::vector<std::string>& out, const std::string& text, std::int32_t width,
                    const Color& colour) {
  for (const std::string& piece : split_lines(text))
    for (const std::string& line : wrap_text(piece, width)) out.push_back("  " + colorize(line, colour));
}

const char* status_icon(std::int32_t s) {
  switch (s) {
    case 0:
      return "○";
    case 1:
      return "◐";
    case 2:
      return "●";
    default:
      return "✗";
  }
}

Color status_colour(std::int32_t s) {
  const Theme& t = Theme::default_();
  switch (s) {
    case 0:
      return t.dim;
    case 1:
      return t.accent;
    case 2:
      return t.success;
    default:
      return t.error;
  }
}

std::vector<std::string> render_user(const UserMessage& m, std::int32_t w) {
  const Theme& t = Theme::default_();
  std::vector<std::string> out{styled(" You ", t.user_fg, t.user_bg)};
  for (const std::string& line : wrap_text(m.text, std::max(w - 4, 1)))
    out.push_back("  " + colorize(line, t.text));
  out.emplace_back();
  return out;
}

std::vector<std::string> render_assistant(const AssistantMessage& m, std::int32_t w) {
  const Theme& t = Theme::default_();
  std::string title = colorize(" Assistant", t.accent);
  if (m.streaming) title += colorize(" (streaming...)", t.dim);
  std::vector<std::string> out{std::move(title)};
  for (const std::string& line : wrap_text(m.text, std::max(w - 2, 1)))
    out.push_back(" " + colorize(line, t.text));
  return out;
}

std::vector<std::string> render_system(const SystemMessage& m) {
  const Theme& t = Theme::default_();
  std::vector<std::string> out;
  for (const std::string& piece : split_lines(m.text)) {
    if (out.empty())
      out.push_back(colorize(" System: ", t.system) + colorize(piece, t.dim));
    else
      out.push_back(colorize(piece, t.dim));
  }
  return out;
}

std::vector<std::string> render_tool(const ToolExecution& m, std::int32_t w) {
  const Theme& t = Theme::default_();
  std::string header = colorize(status_icon(m.status), status_colour(m.status)) + " " +
                       colorize(m.name, t.tool_title) +
                       colorize(m.expanded ? " [collapse]" : " [expand]", t.dim);
  if (!m.expanded) {
    std::string preview = truncate_to_width(m.args, std::max(w - 20, 1));
    if (!preview.empty()) header += " " + colorize(preview, t.dim);
    return {std::move(header)};
  }
  std::vector<std::string> out{std::move(header), colorize("  Args:", t.dim)};
  std::int32_t inner = std::max(w - 4, 1);
  append_wrapped(out, m.args, inner, t.tool_output);
  if (!m.result.empty()) {
    out.push_back(colorize("  Result:", t.dim));
    append_wrapped(out, m.result, inner, m.status == 3 ? t.error : t.tool_output);
  }
  return out;
}

}  // namespace

std::shared_ptr<UserMessage> UserMessage::new_(std::string text) {
  return std::make_shared<UserMessage>(UserMessage{std::move(text)});
}
std::shared_ptr<AssistantMessage> AssistantMessage::new_(std::string text) {
  return std::make_shared<AssistantMessage>(AssistantMessage{std::move(text), false});
}
std::shared_ptr<SystemMessage> SystemMessage::new_(std::string text) {
  return std::make_shared<SystemMessage>(SystemMessage{std::move(text)});
}
std::shared_ptr<ToolExecution> ToolExecution::new_(std::string name, std::string args) {
  return std::make_shared<ToolExecution>(ToolExecution{std::move(name), std::move(args), "", 0, false});
}
std::shared_ptr<Spacer> Spacer::new_(std::int32_t lines) { return std::make_shared<Spacer>(Spacer{lines}); }

void ToolExecution::set_result(std::string text, bool is_error) {
  result = std::move(text);
  status = is_error ? 3 : 2;
}

std::int32_t AssistantMessage::get_preferred_height(std::int32_t w) const {
  return static_cast<std::int32_t>(wrap_text(text, std::max(w - 2, 1)).size()) + 1;
}

std::int32_t SystemMessage::get_preferred_height(std::int32_t) const {
  return static_cast<std::int32_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::int32_t ToolExecution::get_preferred_height(std::int32_t w) const {
  if (!expanded) return 1;
  std::int32_t inner = std::max(w - 4, 1);
  std::int32_t n = 2 + wrapped_count(args, inner);
  if (!result.empty()) n += 1 + wrapped_count(result, inner);
  return n;
}

std::int32_t MessageComponent::get_preferred_height(std::int32_t w) const {
  if (auto* u = as<UserMessage>())
    return static_cast<std::int32_t>(wrap_text(u->text, std::max(w - 4, 1)).size()) + 2;
  if (auto* a = as<AssistantMessage>()) return a->get_preferred_height(w);
  if (auto* s = as<SystemMessage>()) return s->get_preferred_height(w);
  if (auto* t = as<ToolExecution>()) return t->get_preferred_height(w);
  return std::max(as<Spacer>()->lines, 0);
}

std::vector<std::string> render_component_lines(const MessageComponent& c, std::int32_t w) {
  if (auto* u = c.as<UserMessage>()) return render_user(*u, w);
  if (auto* a = c.as<AssistantMessage>()) return render_assistant(*a, w);
  if (auto* s = c.as<SystemMessage>()) return render_system(*s);
  if (auto* t = c.as<ToolExecution>()) return render_tool(*t, w);
  return std::vector<std::string>(static_cast<std::size_t>(std::max(c.as<Spacer>()->lines, 0)));
}

}  // namespace internal::tui
