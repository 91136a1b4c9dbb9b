/*
 * Turns chat-log entries into styled terminal lines and computes how many lines each entry takes.
 * Height and rendering both ask the entry's own TextLayout for its line spans, so they agree only
 * while they use the same wrap width. Rendering a range cuts it to the height, picks a renderer by
 * the kind held in the variant and hands it a collector that makes just the lines asked for. The
 * renderers number lines by their place in the whole entry and leave the range to the collector.
 */
#include "internal/tui/component.hpp"

#include <algorithm>

#include "internal/tui/style.hpp"
#include "internal/tui/text.hpp"

namespace internal::tui {

namespace {

// A status other than 0, 1 or 2 falls to the failure icon, so 3 has no case of its own.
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

// The cases must stay in step with status_icon, since the tool header pairs the two for one
// status.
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

// Builds lines `from` to `to` of a component, each made only when asked for.
class Lines {
 public:
  Lines(std::int32_t from, std::int32_t to) : from_(from), to_(to) {}
  // Line `at` when it is one of those asked for.
  template <class Make>
  void line(std::int32_t at, Make make) {
    if (at >= from_ && at < to_) {
      out_.push_back(make());
      ++layout_counts().rendered;
    }
  }
  // Lines `at` to `at + n`: line `at + i` is make(i).
  template <class Make>
  void each(std::int32_t at, std::size_t n, Make make) {
    // Summed in 64 bits, since `at` plus a large `n` could pass the int32 range. With a range of 2
    // to 5, `at` 1 and `n` 10, the loop runs over 2, 3 and 4, and make gets 1, 2 and 3.
    const auto end = static_cast<std::int64_t>(at) + static_cast<std::int64_t>(n);
    for (std::int64_t i = std::max(from_, at); i < std::min<std::int64_t>(to_, end); ++i) {
      out_.push_back(make(static_cast<std::size_t>(i - at)));
      ++layout_counts().rendered;
    }
  }
  // Lines `at` on: one for each span of `text`, `prefix` and the span styled with `colour`.
  void spans(std::int32_t at, const std::vector<Span>& spans, std::string_view text, const char* prefix,
             const Color& colour) {
    each(at, spans.size(), [&](std::size_t i) {
      return prefix + colorize(text.substr(spans[i].begin, spans[i].end - spans[i].begin), colour);
    });
  }
  std::vector<std::string> take() { return std::move(out_); }

 private:
  std::int32_t from_, to_;
  std::vector<std::string> out_;
};

// Wraps 4 columns short of the width, two of which go to the prefix render_user adds. The max
// keeps one column for the text at widths below 5.
const std::vector<Span>& user_lines(const UserMessage& m, std::int32_t w) {
  return m.layout.lines(m.text, std::max(w - 4, 1));
}
const std::vector<Span>& assistant_lines(const AssistantMessage& m, std::int32_t w) {
  return m.layout.lines(m.text, std::max(w - 2, 1));
}
const std::vector<Span>& system_lines(const SystemMessage& m) {
  return m.layout.lines(m.text, TextLayout::kUnwrapped);
}

void render_user(Lines& out, const UserMessage& m, std::int32_t w) {
  const Theme& t = Theme::default_();
  const std::vector<Span>& body = user_lines(m, w);
  out.line(0, [&] { return styled(" You ", t.user_fg, t.user_bg); });
  out.spans(1, body, m.text, "  ", t.text);
  // This blank line and the title are the 2 that get_preferred_height adds to the body.
  out.line(static_cast<std::int32_t>(body.size()) + 1, [] { return std::string(); });
}

void render_assistant(Lines& out, const AssistantMessage& m, std::int32_t w) {
  const Theme& t = Theme::default_();
  out.line(0, [&] {
    std::string title = colorize(" Assistant", t.accent);
    // The mark extends the title line and adds no line, so streaming leaves the height unchanged.
    if (m.streaming) title += colorize(" (streaming...)", t.dim);
    return title;
  });
  out.spans(1, assistant_lines(m, w), m.text, " ", t.text);
}

void render_system(Lines& out, const SystemMessage& m, std::int32_t w) {
  const Theme& t = Theme::default_();
  const std::vector<Span>& pieces = system_lines(m);
  out.each(0, pieces.size(), [&](std::size_t i) {
    // A piece is not wrapped: what the frame's cut to the width leaves of it is enough.
    std::string_view piece(m.text.data() + pieces[i].begin, pieces[i].end - pieces[i].begin);
    // The cut comes before colorize, so it measures plain text and not styling. A negative width
    // counts as 0.
    piece = piece.substr(0, shown_end(piece, std::max(w, 0) + 2));
    return i == 0 ? colorize(" System: ", t.system) + colorize(piece, t.dim) : colorize(piece, t.dim);
  });
}

void render_tool(Lines& out, const ToolExecution& m, std::int32_t w) {
  const Theme& t = Theme::default_();
  out.line(0, [&] {
    std::string header = colorize(status_icon(m.status), status_colour(m.status)) + " " +
                         colorize(m.name, t.tool_title) +
                         colorize(m.expanded ? " [collapse]" : " [expand]", t.dim);
    if (!m.expanded) {
      // At width 25 the preview gets 5 columns; at 21 or less it gets 1.
      std::string preview = truncate_to_width(m.args, std::max(w - 20, 1));
      if (!preview.empty()) header += " " + colorize(preview, t.dim);
    }
    return header;
  });
  // A collapsed tool is its header alone, which matches the height of 1 and avoids laying out the
  // arguments.
  if (!m.expanded) return;
  const std::int32_t inner = std::max(w - 4, 1);
  out.line(1, [&] { return colorize("  Args:", t.dim); });
  const std::vector<Span>& args = m.args_layout.lines(m.args, inner);
  out.spans(2, args, m.args, "  ", t.tool_output);
  if (m.result.empty()) return;
  const auto at = static_cast<std::int32_t>(args.size()) + 2;
  out.line(at, [&] { return colorize("  Result:", t.dim); });
  out.spans(at + 1, m.result_layout.lines(m.result, inner), m.result, "  ",
            m.status == 3 ? t.error : t.tool_output);
}

}  // namespace

// The text is set directly here: the layout is new and holds nothing of an earlier text.
std::shared_ptr<UserMessage> UserMessage::new_(std::string text) {
  auto m = std::make_shared<UserMessage>();
  m->text = std::move(text);
  return m;
}
std::shared_ptr<AssistantMessage> AssistantMessage::new_(std::string text) {
  auto m = std::make_shared<AssistantMessage>();
  m->text = std::move(text);
  return m;
}
std::shared_ptr<SystemMessage> SystemMessage::new_(std::string text) {
  auto m = std::make_shared<SystemMessage>();
  m->text = std::move(text);
  return m;
}
std::shared_ptr<ToolExecution> ToolExecution::new_(std::string name, std::string args) {
  auto m = std::make_shared<ToolExecution>();
  m->name = std::move(name);
  m->args = std::move(args);
  return m;
}
// The temporary is needed where make_shared cannot build an aggregate from plain arguments, which
// C++ allows only since C++20. A negative count is kept as given and treated as 0 when used.
std::shared_ptr<Spacer> Spacer::new_(std::int32_t lines) { return std::make_shared<Spacer>(Spacer{lines}); }

void ToolExecution::set_result(std::string text, bool is_error) {
  // The layout must hear of the change while `result` still holds the old text, because it is
  // given both; after the move `text` can no longer be relied on.
  result_layout.changing(result, text);
  result = std::move(text);
  status = is_error ? 3 : 2;
}

std::int32_t AssistantMessage::get_preferred_height(std::int32_t w) const {
  return static_cast<std::int32_t>(assistant_lines(*this, w).size()) + 1;
}

// The width is ignored because system text is split without wrapping.
std::int32_t SystemMessage::get_preferred_height(std::int32_t) const {
  return static_cast<std::int32_t>(system_lines(*this).size());
}

std::int32_t ToolExecution::get_preferred_height(std::int32_t w) const {
  if (!expanded) return 1;
  const std::int32_t inner = std::max(w - 4, 1);
  // The wrap width must equal the one in render_tool. The 2 stands for the header and the "Args:"
  // label; a non-empty result adds its own label and lines.
  auto n = static_cast<std::int32_t>(2 + args_layout.lines(args, inner).size());
  if (!result.empty()) n += static_cast<std::int32_t>(1 + result_layout.lines(result, inner).size());
  return n;
}

// Tries the kinds in turn; what is left must be a spacer. The held pointer must not be null, since
// as() would then give null for the right kind too and the last line would dereference it.
std::int32_t MessageComponent::get_preferred_height(std::int32_t w) const {
  if (auto* u = as<UserMessage>()) return static_cast<std::int32_t>(user_lines(*u, w).size()) + 2;
  if (auto* a = as<AssistantMessage>()) return a->get_preferred_height(w);
  if (auto* s = as<SystemMessage>()) return s->get_preferred_height(w);
  if (auto* t = as<ToolExecution>()) return t->get_preferred_height(w);
  return std::max(as<Spacer>()->lines, 0);
}

std::vector<std::string> render_component_lines(const MessageComponent& c, std::int32_t w) {
  return render_component_lines(c, w, 0, c.get_preferred_height(w));
}

std::vector<std::string> render_component_lines(const MessageComponent& c, std::int32_t w, std::int32_t from,
                                                std::int32_t to) {
  // Cutting `to` to the height lets a caller ask past the end and get fewer lines. The height call
  // also lays the text out at this width before the renderer asks for the same spans.
  Lines out(from, std::min(to, c.get_preferred_height(w)));
  if (auto* u = c.as<UserMessage>())
    render_user(out, *u, w);
  else if (auto* a = c.as<AssistantMessage>())
    render_assistant(out, *a, w);
  else if (auto* s = c.as<SystemMessage>())
    render_system(out, *s, w);
  else if (auto* t = c.as<ToolExecution>())
    render_tool(out, *t, w);
  else
    out.each(0, static_cast<std::size_t>(std::max(c.as<Spacer>()->lines, 0)),
             [](std::size_t) { return std::string(); });
  return out.take();
}

}  // namespace internal::tui
