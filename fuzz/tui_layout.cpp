// The full-screen chat's wrap and its kept layouts: any text wraps, a stretch at a time, to the lines the
// greedy wrap over each whole piece's clusters gives; and a layout kept for one text and told of its change
// to another gives the lines a fresh layout of the other gives. The first byte picks the width, the next two
// where the text the layout was first made for ends, and what it held past there (the rest, or a cut of it).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "internal/tui/layout.hpp"

namespace {

using internal::tui::Cluster;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::int32_t w = data[0] == 0xFF ? internal::tui::TextLayout::kUnwrapped : 1 + data[0] % 40;
  const std::string_view after = fuzz::text_of(data + 3, size - 3);
  const std::size_t split = (static_cast<std::size_t>(data[1]) << 8 | data[2]) % (after.size() + 1);
  const std::vector<std::string> want = w == internal::tui::TextLayout::kUnwrapped
                                            ? internal::tui::split_lines(after)
                                            : greedy_over_pieces(after, w);
  if (w != internal::tui::TextLayout::kUnwrapped) FUZZ_CHECK(internal::tui::wrap_text(after, w) == want);
  // What the layout was first made for: the text up to `split`, and either the rest reversed or nothing.
  std::string before(after.substr(0, split));
  if (data[1] & 1)
    before.append(after.rbegin(), after.rbegin() + static_cast<std::ptrdiff_t>(after.size() - split));
  internal::tui::TextLayout layout;
  layout.lines(before, w);
  layout.changing(before, after);
  FUZZ_CHECK(texts(layout.lines(after, w), after) == want);
  return 0;
}
