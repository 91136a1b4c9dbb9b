#include "internal/tui/layout.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "internal/readline/unicode/width/width.hpp"

namespace internal::tui {
namespace {

using Lines = std::vector<std::string>;

// The wrap of a text the way it was first written, over the clusters of each whole piece: what the stretch
// at a time wrap and the kept layouts must give.
Lines reference_wrap(std::string_view text, std::int32_t w) {
  if (w < 1) w = 1;
  Lines out;
  for (const std::string& piece : split_lines(text)) {
    const std::vector<Cluster> parts = clusters(piece);
    std::int32_t total = 0;
    for (const Cluster& c : parts) total += c.columns;
    if (total <= w) {
      out.push_back(piece);
      continue;
    }
    std::string line;
    std::int32_t line_width = 0;
    std::size_t start = 0;
    for (const Cluster& c : parts) {
      if (line_width > 0 && line_width + c.columns > w) {
        out.push_back(std::move(line));
        line.assign(piece, start, c.end - start);
        line_width = c.columns;
      } else {
        line.append(piece, start, c.end - start);
        line_width += c.columns;
      }
      start = c.end;
    }
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

// The longest start within `w` columns, over the clusters of the whole text.
std::string reference_truncate(std::string_view text, std::int32_t w) {
  std::int32_t total = 0;
  std::size_t end = 0;
  for (const Cluster& c : clusters(text)) {
    total += c.columns;
    if (total > w) return std::string(text.substr(0, end));
    end = c.end;
  }
  return std::string(text);
}

Lines texts_of(const std::vector<Span>& spans, std::string_view text) {
  Lines out;
  for (const Span& s : spans) out.emplace_back(text.substr(s.begin, s.end - s.begin));
  return out;
}

// Characters whose clusters and columns depend on their neighbours, and plain ones.
const std::vector<std::string> kAlphabet = {
    "a",          " ",          "x",      "7",      "#",          "*",          "\n",
    "\r",         "\u4E2D",     "e",      "\u0301", "\u200D",     "\U0001F468", "\U0001F469",
    "\U0001F1E9", "\U0001F1EA", "\uFE0F", "\u20E3", "\uFE0E",     "\U0001F3FD", "\u2764",
    "\u0644",     "\u0627",     "\x01",   "\xff",   "\U000E0067", "\U000E007F"};

std::string random_text(std::mt19937& rng, std::size_t n, bool plain_heavy) {
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> coin(0, 3);
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += plain_heavy && coin(rng) != 0 ? std::string(1, "ab cd"[i % 5]) : kAlphabet[pick(rng)];
  return out;
}

TEST(TuiTextLayout, WrapByStretchesIsTheWrapOverWholePieces) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    // Long enough for several stretches of 512 bytes.
    const std::string text = random_text(rng, round % 4 == 0 ? 40 : 6000, round % 2 != 0);
    for (std::int32_t w : {1, 2, 3, 7, 40}) {
      EXPECT_EQ(wrap_text(text, w), reference_wrap(text, w)) << "round " << round << " width " << w;
      EXPECT_EQ(truncate_to_width(text, w * 9), reference_truncate(text, w * 9)) << round << " " << w;
    }
    std::int32_t total = 0;
    for (const Cluster& c : clusters(text)) total += c.columns;
    EXPECT_EQ(text_width(text), total) << "round " << round;
  }
}

// A text that changes (grows at its end, or is edited anywhere) is laid out again from where it changed:
// its lines are those of a fresh layout, and those ahead of the change are not laid out again.
TEST(TuiTextLayout, AChangedTextKeepsTheLinesAheadOfTheChange) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const bool plain = round % 3 != 0;
    std::string before = random_text(rng, 1 + (round % 5 == 0 ? 1500 : round % 200), plain);
    std::string after = before;
    std::uniform_int_distribution<std::size_t> at(0, before.size());
    switch (round % 3) {
      case 0:  // a streamed reply's next part
        after += random_text(rng, 1 + round % 17, plain);
        break;
      case 1:  // an edit inside
        after.replace(at(rng), 1, random_text(rng, 2, plain));
        break;
      default:  // cut back
        after.resize(at(rng));
    }
    for (std::int32_t w : {1, 4, 9, TextLayout::kUnwrapped}) {
      SCOPED_TRACE(testing::Message() << "round " << round << " width " << w);
      TextLayout layout;
      layout.lines(before, w);
      layout.changing(before, after);
      const Lines got = texts_of(layout.lines(after, w), after);
      EXPECT_EQ(got, w == TextLayout::kUnwrapped ? split_lines(after) : reference_wrap(after, w));
    }
  }
}

// A kept layout told of any sequence of changes (a streamed part, an edit inside, a cut), each followed by a
// frame or not, gives the lines of a fresh layout of the text the changes left, at every frame.
TEST(TuiTextLayout, AnySequenceOfChangesLeavesTheLinesOfAFreshLayout) {
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> percent(0, 99);
  const std::int32_t widths[] = {1, 3, 8, 20, TextLayout::kUnwrapped};
  for (int session = 0; session < 2000; ++session) {
    const bool plain = session % 3 != 0;
    const std::int32_t w = widths[session % std::size(widths)];
    std::string text = random_text(rng, 1 + session % 120, plain);
    TextLayout layout;
    layout.lines(text, w);
    const int changes = 2 + session % 7;
    for (int change = 0; change < changes; ++change) {
      std::string next = text;
      std::uniform_int_distribution<std::size_t> at(0, text.size());
      switch (percent(rng) % 3) {
        case 0:
          next += random_text(rng, 1 + change % 9, plain);
          break;
        case 1:
          next.replace(at(rng), 1, random_text(rng, 1 + change % 3, plain));
          break;
        default:
          next.resize(at(rng));
      }
      layout.changing(text, next);
      text = std::move(next);
      // Three changes in ten get no frame before the next one.
      if (percent(rng) < 30 && change + 1 < changes) continue;
      SCOPED_TRACE(testing::Message() << "session " << session << " width " << w << " change " << change);
      TextLayout fresh;
      ASSERT_EQ(texts_of(layout.lines(text, w), text), texts_of(fresh.lines(text, w), text));
    }
  }
}

TEST(TuiTextLayout, LaysOutOncePerWidthAndOnlyTheTailOfAnAppend) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i) + " of a reply that wraps at twenty\n";
  text += "the last piece, which is long enough to wrap over a few lines at this width";
  TextLayout layout;
  auto laid = [] { return layout_counts().laid_out; };

  std::uint64_t start = laid();
  const std::size_t n = layout.lines(text, 20).size();
  EXPECT_EQ(laid() - start, n);
  start = laid();
  layout.lines(text, 20);
  EXPECT_EQ(laid() - start, 0u);  // kept

  start = laid();
  EXPECT_EQ(layout.lines(text, 30).size(), reference_wrap(text, 30).size());
  EXPECT_EQ(laid() - start, reference_wrap(text, 30).size());  // another width: all of it again

  // A streamed part: the last line but one of the last piece on, and the new ones.
  const std::string grown = text + " and then some more words";
  start = laid();
  layout.changing(text, grown);
  const std::vector<Span>& lines = layout.lines(grown, 30);
  EXPECT_EQ(texts_of(lines, grown), reference_wrap(grown, 30));
  EXPECT_LE(laid() - start, 4u);

  // One piece without line feeds grows the same way.
  const std::string one(100000, 'w');
  std::string longer = one + "w tail";
  TextLayout piece;
  piece.lines(one, 50);
  start = laid();
  piece.changing(one, longer);
  EXPECT_EQ(texts_of(piece.lines(longer, 50), longer), reference_wrap(longer, 50));
  EXPECT_LE(laid() - start, 3u);
}

// What the stretches and the kept layouts rest on: a context-free character is one column and leaves plain
// text before it, whatever follows it.
TEST(TuiTextLayout, ContextFreeCharactersIgnoreWhatFollows) {
  namespace width = internal::readline::unicode::width;
  for (int c = 0; c < 0x80; ++c) {
    if (!is_context_free(static_cast<char>(c))) continue;
    for (std::uint32_t state = 0; state <= 0xFFFF; ++state) {
      const auto [columns, left] =
          width::width_in_str(static_cast<char32_t>(c), static_cast<width::WidthInfo>(state));
      ASSERT_EQ(columns, 1) << c << " " << state;
      ASSERT_EQ(left, width::state::PLAIN) << c << " " << state;
    }
  }
  EXPECT_TRUE(is_context_free('a'));
  EXPECT_FALSE(is_context_free('1'));  // "1\uFE0F\u20E3" is a keycap
  EXPECT_FALSE(is_context_free('\n'));
}

}  // namespace
}  // namespace internal::tui
