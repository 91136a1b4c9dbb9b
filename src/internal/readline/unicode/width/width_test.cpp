/*
 * Checks the column widths of single characters and whole texts in the standard and CJK variants,
 * with the tables and state flags beneath them. Texts are written as code points, and u8 turns
 * them into the UTF-8 bytes that string reads. Table rows pair the two expected widths, so a row
 * shows at once where the variants part. The last test measures a long repeated text under a limit
 * on CPU time.
 */
#include "internal/readline/unicode/width/width.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/readline/unicode/width/tables.hpp"
#include "platform/text/utf.hpp"
#include "support/pace.hpp"

namespace internal::readline::unicode::width {
namespace {

// Encodes without rejecting surrogates or values above U+10FFFF, so pass valid scalar values only.
// The top bits go behind the length marker and six bits into each continuation byte: U+00E9 gives
// 0xC0 | 0x03 and 0x80 | 0x29, the bytes C3 A9.
std::string u8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12);
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | (c >> 12 & 0x3F));
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(UnicodeWidth, TablesHaveTheirPublishedShape) {
  EXPECT_EQ(tables::width_middle_count, 20u);
  EXPECT_EQ(tables::width_leaves_count, 184u);
  EXPECT_EQ(tables::emoji_presentation_count, 1212u);
  EXPECT_EQ(tables::emoji_variation_base_count, 371u);
  EXPECT_EQ(tables::text_presentation_count, 150u);
  EXPECT_EQ(tables::solidus_transparent_count, 201u);
  std::size_t points = 0;
  // Ranges include both ends, hence the + 1: a range with lo equal to hi counts as one point.
  for (std::size_t i = 0; i < tables::solidus_transparent_count; ++i)
    points += tables::solidus_transparent[i].hi - tables::solidus_transparent[i].lo + 1;
  EXPECT_EQ(points, 892u);
  // The wide variant has middle blocks of its own only for the first two blocks, U+E000-U+FFFF and
  // U+1E000-U+1FFFF, and lays out planes 15 and 16 like planes 2 and 3.
  for (int b = 0; b < 136; ++b) {
    // Each root entry covers 0x2000 code points, so U+E000 is entry 7, U+1E000 is entry 15 and
    // U+F0000 is entry 0x78. The 136 entries end exactly at U+10FFFF.
    bool own = b == 0 || b == 1 || b == 7 || b == 15 || b >= 0x78;
    if (b >= 0x78)
      EXPECT_EQ(tables::width_root_cjk[b], tables::width_root_cjk[b - 0x78 + 0x10]) << b;
    else if (own)
      EXPECT_GE(tables::width_root_cjk[b], 16) << b;
    else
      EXPECT_EQ(tables::width_root_cjk[b], tables::width_root[b]) << b;
  }
}

TEST(UnicodeWidth, StringsInBothVariants) {
  struct Case {
    std::u32string text;
    int standard, cjk;
  };
  // Several rows work as contrasts. CR LF is one column but LF CR is two, since only the first
  // order pairs up. Three regional indicators make 3: a flag of 2 and a single of 1. A skin tone
  // adds nothing to a thumb but 2 columns after "a". U+064E between lam and alef keeps the
  // one-column ligature, while U+0300 breaks it into 2.
  const std::vector<Case> cases = {
      {U"", 0, 0},
      {U"\u65E5\u672C", 4, 4},
      {U"\u00A1", 1, 2},
      {U"\u00A7", 1, 2},
      {U"\u2018", 1, 2},
      {U"\u2460", 1, 2},
      {U"\u25A0", 1, 2},
      {U"\uE000", 1, 2},
      {U"\uFFFD", 1, 2},
      {U"\u00E9", 1, 1},
      {U"\u00B4", 1, 1},
      {U"\u2209", 1, 2},
      {U"\r\n", 1, 1},
      {U"\n\r", 2, 2},
      {U"\r", 1, 1},
      {U"\n", 1, 1},
      {U"\t\x01\x7F", 3, 3},
      {U"e\u0301", 1, 1},
      {U"\u00AD", 0, 0},
      {U"\u200B", 0, 0},
      {U"\u17D8", 3, 3},
      {U"\u17A4", 2, 2},
      {U"\u2D7F", 1, 1},
      {U"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2, 2},
      {U"\u2764", 1, 1},
      {U"\u2764\uFE0F", 2, 2},
      {U"\u2764\uFE0F\u200D\U0001F525", 2, 2},
      {U"\u231A", 2, 2},
      {U"\u231A\uFE0E", 1, 2},
      {U"\U0001F1E9\U0001F1EA", 2, 2},
      {U"\U0001F1E9", 1, 1},
      {U"\U0001F1E9\U0001F1EA\U0001F1EB", 3, 3},
      {U"\U0001F44D\U0001F3FD", 2, 2},
      {U"a\U0001F3FD", 3, 3},
      {U"1\uFE0F\u20E3", 2, 2},
      {U"<\u0338", 1, 2},
      {U"\u0644\u0627", 1, 1},
      {U"\u0644\u064E\u0627", 1, 1},
      {U"\u0644\u200C\u0627", 1, 1},
      {U"\u0644\u0300\u0627", 2, 2},
      {U"\u05D0\u200D\u05DC", 1, 1},
      {U"\u1780\u17D2\u1780", 1, 1},
      {U"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", 2, 2},
  };
  for (const auto& c : cases) {
    std::string s = u8(c.text);
    EXPECT_EQ(string(s), c.standard) << platform::utf::decode_lossy(s);
    EXPECT_EQ(string(s, true), c.cjk) << platform::utf::decode_lossy(s);
  }
  // Quotation marks before their width variation selectors.
  EXPECT_EQ(string(u8(U"\u2018\uFE01")), 2);
  // U+FE00 narrows the quote to one column where the CJK variant alone gives two; U+FE01 above
  // widens it in the standard variant.
  EXPECT_EQ(string(u8(U"\u2018\uFE00"), true), 1);
}

TEST(UnicodeWidth, CharactersAndControls) {
  for (char32_t c = 0; c < 0x20; ++c) EXPECT_FALSE(char_(c).has_value()) << int(c);
  // Controls have no width as characters, yet string counts a column for them: the row with tab,
  // U+0001 and U+007F expects 3. Callers cannot swap one function for the other here.
  for (char32_t c = 0x7F; c <= 0x9F; ++c) EXPECT_FALSE(char_(c).has_value()) << int(c);
  EXPECT_EQ(char_(0xA0), 1);
  EXPECT_EQ(char_('a'), 1);
  EXPECT_EQ(char_(0x1F600), 2);
  // One regional indicator is a single column; a pair forms a flag of two.
  EXPECT_EQ(char_(0x1F1E6), 1);
  EXPECT_EQ(char_(0x1F3FB), 2);
  EXPECT_EQ(char_(0x17D8), 3);
  EXPECT_EQ(char_(0xFE0F), 0);
  EXPECT_EQ(char_(0x0301), 0);
  EXPECT_EQ(char_(0x00A1, true), 2);
  EXPECT_EQ(char_(0x10FFFD, true), 2);
  // U+10FFFE is a noncharacter just past the last private-use character of plane 16, so it does
  // not share the wide value of U+10FFFD.
  EXPECT_EQ(char_(0x10FFFE, true), 1);
  EXPECT_EQ(char_(0x3164), 0);
}

TEST(UnicodeWidth, PresentationTests) {
  for (char32_t c : {U'#', U'*', U'0', U'9', U'\u00A9', U'\u00AE', U'\u203C', U'\u2049', U'\u2122', U'\u2139',
                     U'\u2194', U'\u2199', U'\u231A'})
    EXPECT_TRUE(starts_emoji_presentation_seq(c)) << std::hex << int(c);
  EXPECT_FALSE(starts_emoji_presentation_seq('a'));
  EXPECT_TRUE(starts_non_ideographic_text_presentation_seq(0x231A));
  EXPECT_TRUE(starts_non_ideographic_text_presentation_seq(0x25FE));
  // Both are squared CJK ideographs, which this predicate must reject even though they have text
  // presentation sequences.
  EXPECT_FALSE(starts_non_ideographic_text_presentation_seq(0x1F21A));
  EXPECT_FALSE(starts_non_ideographic_text_presentation_seq(0x1F22F));
  for (char32_t c : {U'\u261D', U'\u26F9', U'\u270A', U'\u270D', U'\U0001F385', U'\U0001F3C2', U'\U0001F3C4'})
    EXPECT_TRUE(is_emoji_modifier_base(c)) << std::hex << int(c);
  EXPECT_FALSE(is_emoji_modifier_base(0x1F600));
  EXPECT_TRUE(is_solidus_transparent(0x0301));
  // Being a combining mark is not enough to pass here. U+064E fails although the lam-alef ligature
  // above lets it through, so the two kinds of transparency must stay separate.
  EXPECT_FALSE(is_solidus_transparent(0x0334));
  EXPECT_FALSE(is_solidus_transparent(0x064E));
  EXPECT_TRUE(is_solidus_transparent(0x1ED15));
}

TEST(UnicodeWidth, StateOperations) {
  using namespace state;
  // ZWJ states keep their identity under the flag: 0x1006 | 0x8000 is 0x9006. EMOJI has no such
  // bits to keep and gives way to the bare flag 0x8000.
  EXPECT_EQ(set_emoji_presentation(ZWJ_EMOJI), 0x9006);
  EXPECT_EQ(set_emoji_presentation(ZWJ_KEYCAP), 0x9007);
  EXPECT_EQ(set_emoji_presentation(EMOJI), 0x8000);
  // The ZWJ bit is 0x0400, so 0x3800 becomes 0x3C00. These pairs of constants must keep differing
  // by that bit alone.
  EXPECT_EQ(set_zwj_bit(HEBREW_LAMED), HEBREW_LAMED_ZWJ);
  EXPECT_EQ(set_zwj_bit(BUGINESE_YA), BUGINESE_YA_ZWJ);
  EXPECT_EQ(set_zwj_bit(TIFINAGH_CONSONANT), TIFINAGH_CONSONANT_ZWJ);
  EXPECT_EQ(set_zwj_bit(OLD_TURKIC_ORKHON_I), OLD_TURKIC_ORKHON_I_ZWJ);
  EXPECT_EQ(unset_emoji_presentation(0x8000), PLAIN);
  EXPECT_EQ(unset_text_presentation(ALEF | 0x4000), ALEF);
}

TEST(UnicodeWidth, MeasuresMixedTextFast) {
  std::string chunk =
      u8(U"Hello, world! \u65E5\u672C\u8A9E \U0001F468\u200D\U0001F469 caf\u00E9 \u0644\u0627 ");
  std::string text;
  while (text.size() < (1 << 20)) text += chunk;
  const double start = testsupport::thread_cpu_ms();
  std::int64_t total = string(text);
  const double ms = testsupport::thread_cpu_ms() - start;
  // Only whole chunks are appended, so the division is exact. The product holds because a chunk
  // ends in a space and starts with "H", which do not join across the seam.
  EXPECT_EQ(total, string(chunk) * std::int64_t(text.size() / chunk.size()));
  // About 5 ms of CPU time, a quarter of a second in the sanitizer build (Debug, with the fuzzer's coverage
  // hooks); a measurement that went quadratic would take minutes. The bound lies between, where neither a
  // loaded machine nor that build reaches it; the figure itself is bench/width_bench's.
  EXPECT_LT(ms, 10000.0);
}

}  // namespace
}  // namespace internal::readline::unicode::width
