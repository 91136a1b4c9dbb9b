// The full-screen chat's wrap and its kept layouts: any text wraps, a stretch at a time, to the lines the
// greedy wrap over each whole piece's clusters gives; and a layout kept from an empty text through a sequence
// of changes, each told before it is made and followed by a frame or not, gives at every frame the lines a
// fresh layout of the text gives. The first byte picks the width; then each change is four bytes and the
// bytes it puts in: what it is (bit 0: a frame follows; bits 1-2: an append, an edit inside, a cut; bits 3-5:
// how many bytes an edit takes out), where (two bytes, modulo the text's size plus one) and how many bytes
// follow.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "internal/tui/layout.hpp"

namespace {

using internal::tui::Cluster;
using internal::tui::TextLayout;

std::vector<std::string> greedy_over_pieces(std::string_view text, std::int32_t w) {
  std::vector<std::string> out;
  for (const std::string& piece : internal::tui::split_lines(text)) {
    std::string line;
    std::int32_t line_width = 0;
    std::size_t start = 0;
    for (const Cluster& c : internal::tui::clusters(piece)) {
      if (line_width > 0 && line_width + c.columns > w) {
        out.push_back(std::move(line));
        line.clear();
        line_width = 0;
      }
      line.append(piece, start, c.end - start);
      line_width += c.columns;
      start = c.end;
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> texts(const std::vector<internal::tui::Span>& spans, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.emplace_back(text.substr(s.begin, s.end - s.begin));
  return out;
}

// The kept layout's lines of `text` are the greedy wrap's, and the stretch at a time wrap gives them too.
void check_frame(TextLayout& layout, std::string_view text, std::int32_t w) {
  const std::vector<std::string> want =
      w == TextLayout::kUnwrapped ? internal::tui::split_lines(text) : greedy_over_pieces(text, w);
  if (w != TextLayout::kUnwrapped) FUZZ_CHECK(internal::tui::wrap_text(text, w) == want);
  FUZZ_CHECK(texts(layout.lines(text, w), text) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::int32_t w = data[0] == 0xFF ? TextLayout::kUnwrapped : 1 + data[0] % 40;
  std::string text;
  TextLayout layout;
  layout.lines(text, w);
  bool framed = true;
  std::size_t i = 1;
  // A bound on the changes keeps each run short: the fault of a sequence shows within a few of them.
  for (int changes = 0; changes < 64 && i + 4 <= size; ++changes) {
    const std::uint8_t what = data[i];
    const std::size_t where = (static_cast<std::size_t>(data[i + 1]) << 8 | data[i + 2]) % (text.size() + 1);
    const std::size_t length = std::min<std::size_t>(data[i + 3], size - i - 4);
    const std::string_view put = fuzz::text_of(data + i + 4, length);
    i += 4 + length;
    std::string next = text;
    switch ((what >> 1) % 4) {
      case 0:
      case 3:
        next.append(put);
        break;
      case 1:
        next.replace(where, (what >> 3) % 8, put);
        break;
      default:
        next.resize(where);
    }
    layout.changing(text, next);
    text = std::move(next);
    framed = (what & 1) != 0;
    if (framed) check_frame(layout, text, w);
  }
  if (!framed) check_frame(layout, text, w);
  return 0;
}
