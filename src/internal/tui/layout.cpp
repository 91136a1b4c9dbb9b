#include "internal/tui/layout.hpp"

#include <algorithm>

namespace internal::tui {

LayoutCounts& layout_counts() {
  static LayoutCounts counts;
  return counts;
}

FrameWatch frame_watch = nullptr;

const std::vector<Span>& TextLayout::lines(std::string_view text, std::int32_t width) {
  if (width != width_ || (complete_ && text.size() != size_)) {
    width_ = width;
    lines_.clear();
    laid_ = 0;
    complete_ = false;
  }
  if (complete_) return lines_;
  const std::size_t before = lines_.size();
  if (width == kUnwrapped) {
    for (std::size_t from = laid_;;) {
      const std::size_t nl = text.find('\n', from);
      lines_.push_back({from, nl == std::string_view::npos ? text.size() : nl});
      if (nl == std::string_view::npos) break;
      from = nl + 1;
    }
  } else {
    wrap_spans(text, laid_, width, lines_);
  }
  layout_counts().laid_out += lines_.size() - before;
  complete_ = true;
  size_ = text.size();
  return lines_;
}

void TextLayout::changing(std::string_view before, std::string_view after) {
  if (width_ < 0) return;
  const std::size_t n = std::min(before.size(), after.size());
  const std::size_t kept = static_cast<std::size_t>(
      std::mismatch(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(n), after.begin()).first -
      before.begin());
  // The piece of `before` the change falls in begins after the last line feed ahead of it.
  std::size_t restart = kept == 0 ? 0 : before.rfind('\n', kept - 1);
  restart = restart == std::string_view::npos || kept == 0 ? 0 : restart + 1;
  if (width_ != kUnwrapped) {
    // A context-free character ahead of the change: the clusters before it stay as they are, and so do the
    // lines of the piece that end at it or before, and the break before each line that ends there.
    std::size_t free = kept;
    while (free > restart && !is_context_free(before[free - 1])) --free;
    if (free > restart) {
      const std::size_t at = free - 1;
      // The last line that ends by `at`, beginning after the piece's start.
      for (auto it = std::upper_bound(lines_.begin(), lines_.end(), at,
                                      [](std::size_t v, const Span& s) { return v < s.begin; });
           it != lines_.begin();) {
        --it;
        if (it->begin <= restart) break;
        if (it->end <= at) {
          restart = it->begin;
          break;
        }
      }
    }
  }
  // A change told before the lines were laid out again keeps only what both changes leave: the lines ahead
  // of the earlier restart were all that was kept, so the later of the two cannot move the restart on.
  if (!complete_) restart = std::min(restart, laid_);
  lines_.erase(std::lower_bound(lines_.begin(), lines_.end(), restart,
                                [](const Span& s, std::size_t v) { return s.begin < v; }),
               lines_.end());
  laid_ = restart;
  complete_ = false;
}

}  // namespace internal::tui
