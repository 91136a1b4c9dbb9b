#pragma once
// The wrapped lines of a chat-log text, kept from frame to frame: a text is laid out a cluster at a time once
// for a width, and again only where it changed (a streamed reply that grows is laid out from its last piece,
// or its last lines, on); a frame then takes the lines it shows from what is kept. The layout work is
// counted, for the test that holds a frame to the lines it shows.

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "internal/tui/text.hpp"

namespace internal::tui {

// The chat log's layout work since the process started: lines laid out (wrapped or split from a text) and
// lines styled for a frame.
struct LayoutCounts {
  std::uint64_t laid_out = 0;
  std::uint64_t rendered = 0;
};
LayoutCounts& layout_counts();

// Called after each frame is built with the work since the previous frame; null unless an instrument of
// the test suite sets it (see layout_report.cpp).
using FrameWatch = void (*)(const LayoutCounts& frame);
extern FrameWatch frame_watch;

// The lines of one text at one width. The text itself is the caller's, passed in on each call, and changes
// only after `changing` was told.
class TextLayout {
 public:
  // The width that does not wrap: each piece between line feeds is one line.
  static constexpr std::int32_t kUnwrapped = std::numeric_limits<std::int32_t>::max();

  // The lines of `text`: those of wrap_text(text, width) as spans (split_lines's for kUnwrapped). All laid
  // out on the first call for a width; later calls lay out only what a change left out.
  const std::vector<Span>& lines(std::string_view text, std::int32_t width);
  // Before the text changes from `before` to `after`: keeps the lines the change leaves as they are, those
  // before the piece where the texts part, and of that piece those before its last context-free character
  // ahead of the change but one (the cluster a line begins with is counted as in the whole text there).
  // Several changes may be told before the next `lines`, each from the text the one before it left.
  void changing(std::string_view before, std::string_view after);

 private:
  std::int32_t width_ = -1;  // -1: nothing laid out
  std::vector<Span> lines_;  // the lines of the text before `laid_`, which begins a piece or a line
  std::size_t laid_ = 0;
  bool complete_ = false;  // lines_ are all the text's lines, of a text of `size_` bytes
  std::size_t size_ = 0;
};

}  // namespace internal::tui
