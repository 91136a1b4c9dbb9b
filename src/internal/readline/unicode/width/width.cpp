/*
 * Measures how many terminal columns a UTF-8 text takes by walking it from the last character to
 * the first, because a character's width can depend on what follows it. The state carried between
 * steps is a WidthInfo that sums up the text to the right. For each character, step() combines
 * that state with the code point and returns the columns to add, which may be negative, and the
 * next state. Characters without special behaviour are settled by a two-bit trie value; the others
 * go through special() and pair_rule(). The functions here keep nothing between calls and read
 * only constant tables. The `cjk` flag selects the second trie root and several different rules.
 */
#include "internal/readline/unicode/width/width.hpp"

#include <algorithm>
#include <array>

#include "internal/readline/unicode/width/tables.hpp"

namespace internal::readline::unicode::width {

namespace t = tables;
using namespace state;

namespace {

struct Range {
  char32_t lo, hi;
};

// Finds the first range that starts after `c`; the range before it is the only one that can hold
// `c`. This needs the array sorted by `lo` without overlaps. With kAlef and 0x0624 the search
// stops at 0x0625, and the range before ends at 0x0623, so the answer is false.
template <std::size_t N>
bool in_ranges(const std::array<Range, N>& rs, char32_t c) {
  auto it = std::upper_bound(rs.begin(), rs.end(), c, [](char32_t v, const Range& r) { return v < r.lo; });
  return it != rs.begin() && c <= (it - 1)->hi;
}

bool in_code_ranges(const t::CodeRange* rs, std::size_t n, char32_t c) {
  const t::CodeRange* end = rs + n;
  auto it = std::upper_bound(rs, end, c, [](char32_t v, const t::CodeRange& r) { return v < r.lo; });
  return it != rs && c <= (it - 1)->hi;
}

// Picks the entry for the page `c >> 8`, then searches its sorted ranges by low byte: U+2764 looks
// for 0x64 in page 0x27. The first matching page decides the result, so a page must not be split
// over two entries.
bool in_pages(const t::PageRanges* pages, std::size_t n, char32_t c) {
  std::uint32_t page = c >> 8;
  for (std::size_t i = 0; i < n; ++i) {
    if (pages[i].page != page) continue;
    const t::ByteRange* rs = pages[i].ranges;
    const t::ByteRange* end = rs + pages[i].count;
    unsigned low = c & 0xFF;
    auto it = std::upper_bound(rs, end, low, [](unsigned v, const t::ByteRange& r) { return v < r.lo; });
    return it != rs && low <= (it - 1)->hi;
  }
  return false;
}

// Zero-width characters that keep an alef's ligature state.
constexpr std::array<Range, 72> kNonTransparentZeroWidths{{
    {0x0605, 0x0605},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x09BE, 0x09BE},   {0x09D7, 0x09D7},
    {0x0B3E, 0x0B3E},   {0x0B57, 0x0B57},   {0x0BBE, 0x0BBE},   {0x0BD7, 0x0BD7},   {0x0CC0, 0x0CC0},
    {0x0CC2, 0x0CC2},   {0x0CC7, 0x0CC8},   {0x0CCA, 0x0CCB},   {0x0CD5, 0x0CD6},   {0x0D3E, 0x0D3E},
    {0x0D4E, 0x0D4E},   {0x0D57, 0x0D57},   {0x0DCF, 0x0DCF},   {0x0DDF, 0x0DDF},   {0x1160, 0x11FF},
    {0x1715, 0x1715},   {0x1734, 0x1734},   {0x180E, 0x180E},   {0x1B35, 0x1B35},   {0x1B3B, 0x1B3B},
    {0x1B3D, 0x1B3D},   {0x1B43, 0x1B44},   {0x1BAA, 0x1BAA},   {0x1BF2, 0x1BF3},   {0x200C, 0x200D},
    {0x2065, 0x2069},   {0x302E, 0x302F},   {0x3164, 0x3164},   {0xA8FA, 0xA8FA},   {0xA953, 0xA953},
    {0xA9C0, 0xA9C0},   {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},   {0xFF9E, 0xFFA0},   {0xFFF0, 0xFFF8},
    {0x111C0, 0x111C0}, {0x111C2, 0x111C3}, {0x11235, 0x11235}, {0x1133E, 0x1133E}, {0x1134D, 0x1134D},
    {0x11357, 0x11357}, {0x113B8, 0x113B8}, {0x113C2, 0x113C2}, {0x113C5, 0x113C5}, {0x113C7, 0x113C9},
    {0x113CF, 0x113CF}, {0x113D1, 0x113D1}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD}, {0x115AF, 0x115AF},
    {0x116B6, 0x116B6}, {0x11930, 0x11930}, {0x1193D, 0x1193D}, {0x1193F, 0x1193F}, {0x11941, 0x11941},
    {0x11A3A, 0x11A3A}, {0x11A84, 0x11A89}, {0x11D46, 0x11D46}, {0x11F02, 0x11F02}, {0x11F41, 0x11F41},
    {0x16FF0, 0x16FF1}, {0x1D165, 0x1D166}, {0x1D16D, 0x1D172}, {0xE0000, 0xE0000}, {0xE0002, 0xE001F},
    {0xE0080, 0xE00FF}, {0xE01F0, 0xE0FFF},
}};

constexpr std::array<Range, 7> kAlef{{{0x0622, 0x0623},
                                      {0x0625, 0x0625},
                                      {0x0627, 0x0627},
                                      {0x0671, 0x0673},
                                      {0x0675, 0x0675},
                                      {0x0773, 0x0774},
                                      {0x0870, 0x0882}}};
constexpr std::array<Range, 11> kKhmerCoengBase{{{0x1780, 0x1782},
                                                 {0x1784, 0x1787},
                                                 {0x1789, 0x178C},
                                                 {0x178E, 0x1793},
                                                 {0x1795, 0x1798},
                                                 {0x179B, 0x179D},
                                                 {0x17A0, 0x17A0},
                                                 {0x17A2, 0x17A2},
                                                 {0x17A7, 0x17A7},
                                                 {0x17AB, 0x17AC},
                                                 {0x17AF, 0x17AF}}};

bool is_tifinagh_consonant(char32_t c) { return (c >= 0x2D31 && c <= 0x2D65) || c == 0x2D6F; }
bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
bool is_skin_tone(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
bool is_tag_letter(char32_t c) { return c >= 0xE0061 && c <= 0xE007A; }
bool is_tag_digit(char32_t c) { return c >= 0xE0030 && c <= 0xE0039; }
bool is_quote(char32_t c) { return c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D; }

// The row of the special table for a code point whose trie value is 3.
std::pair<int, WidthInfo> special(char32_t c, bool cjk) {
  // Most special entries are emoji above U+1F000; test that range first.
  if (c >= 0x1F000) {
    // Regional indicators and skin tones are told apart from other emoji here because pair_rule()
    // treats them differently when another character precedes them.
    if (is_regional_indicator(c)) return {1, RI_SINGLE};
    if (is_skin_tone(c)) return {2, SKIN_TONE};
    return {2, EMOJI};
  }
  if (c < 0x0900) {
    if (c == 0x000A) return {1, LF};
    if (c == 0x05DC) return {1, HEBREW_LAMED};
    if (in_ranges(kAlef, c)) return {1, ALEF};
    if (cjk && c == 0x0338) return {0, SOLIDUS};
    return {2, EMOJI};
  }
  if (c >= 0x1780 && c <= 0x17D8) {
    if (c == 0x17D8) return {3, PLAIN};
    if (in_ranges(kKhmerCoengBase, c)) return {1, KHMER_COENG_BASE};
    return {2, EMOJI};
  }
  if (c == 0x1A10) return {1, BUGINESE_YA};
  if (is_tifinagh_consonant(c)) return {1, TIFINAGH_CONSONANT};
  if (c == 0xA4FC || c == 0xA4FD) return {1, LISU_TONE_MYA_NA};
  // A variation selector has no width of its own. It leaves a pending bit in the state, which
  // step() resolves when it reaches the character to the left: 0x0200 here, 0x4000 for U+FE0E and
  // 0x8000 for U+FE0F.
  if (c == (cjk ? 0xFE00 : 0xFE01)) return {0, 0x0200};
  if (!cjk && c == 0xFE0E) return {0, 0x4000};
  if (c == 0xFE0F) return {0, 0x8000};
  if (c == 0x10C03) return {1, OLD_TURKIC_ORKHON_I};
  if (c == 0x16D67) return {1, KIRAT_RAI_E};
  if (c == 0x16D68) return {1, KIRAT_RAI_AI};
  return {2, EMOJI};
}

// Width and state of a character taken without regard to what follows. Trie values 0 to 2 are the
// width itself; 3 is only a marker and must not be added up as a width.
std::pair<int, WidthInfo> lookup(char32_t c, bool cjk) {
  int v = trie_value(c, cjk);
  if (v < 3) return {v, PLAIN};
  return special(c, cjk);
}

// The pair rules shared by both variants (rule 8), after the variant's own first row.
std::optional<std::pair<int, WidthInfo>> pair_rule(char32_t c, WidthInfo next) {
  using R = std::pair<int, WidthInfo>;
  if (c == 0x0338 && next == ALEF) return R{0, ALEF_SOLIDUS};
  // The alef has already added its one column, so the lam before it adds 0 and the ligature takes
  // one column in total.
  if ((c == 0x0644 || (c >= 0x06B5 && c <= 0x06B8) || c == 0x076A || c == 0x08A6 || c == 0x08C7) &&
      (next == ALEF || next == ALEF_SOLIDUS))
    return R{0, PLAIN};
  if (next == ALEF && is_transparent_zero_width(c)) return R{0, ALEF};
  if (c == 0x05D0 && next == HEBREW_LAMED_ZWJ) return R{0, PLAIN};
  // The consonant to the right was counted as 1 when it was read; the -1 takes that back, so
  // U+17D2 and its consonant add nothing together.
  if (c == 0x17D2 && next == KHMER_COENG_BASE) return R{-1, PLAIN};
  if (c == 0x1A17 && next == BUGINESE_YA_ZWJ) return R{0, BUGINESE_I_ZWJ_YA};
  if (c == 0x1A15 && next == BUGINESE_I_ZWJ_YA) return R{0, PLAIN};
  // For consonant, U+2D7F, consonant, the right one adds 1, the joiner adds 1 and the left one
  // adds -1, which leaves one column for the cluster.
  if (c == 0x2D7F && (next == TIFINAGH_CONSONANT || next == TIFINAGH_CONSONANT_ZWJ))
    return R{1, TIFINAGH_JOINER_CONSONANT};
  if (is_tifinagh_consonant(c) && next == TIFINAGH_CONSONANT_ZWJ) return R{0, PLAIN};
  if (is_tifinagh_consonant(c) && next == TIFINAGH_JOINER_CONSONANT) return R{-1, PLAIN};
  if (c >= 0xA4F8 && c <= 0xA4FB && next == LISU_TONE_MYA_NA) return R{0, PLAIN};
  if (c == 0x10C32 && next == OLD_TURKIC_ORKHON_I_ZWJ) return R{0, PLAIN};
  // The skin tone has already added 2 columns, so its base adds 0 and the pair stays 2 wide.
  if (next == SKIN_TONE && is_emoji_modifier_base(c)) return R{0, EMOJI};
  if (is_regional_indicator(c) && (next == RI_SINGLE || next == RI_RUN)) return R{1, RI_RUN};
  // An emoji followed by a joiner and another emoji is one glyph: the right emoji adds 2, the
  // joiner adds 0 and sets ZWJ_EMOJI, and step() then gives the left emoji 0.
  if (c == 0x200D &&
      (next == SKIN_TONE || next == RI_RUN || next == EMOJI || next == ZWJ_RI_EVEN || next == ZWJ_RI_ODD))
    return R{0, ZWJ_EMOJI};
  if (c == 0x20E3 && next == ZWJ_EMOJI) return R{0, ZWJ_KEYCAP};
  // 0x9006 is what set_emoji_presentation() makes of 0x1006: a U+FE0F read inside a joiner
  // sequence. The base adds 0 here, not the 2 it gets in step(), because the emoji after the
  // joiner already paid for the glyph.
  if (next == 0x9006 && starts_emoji_presentation_seq(c)) return R{0, EMOJI};
  // Flags pair up from the start of a run, but the run is read from its end, so each further
  // indicator may change the pairing and corrects the sum. Running totals for 1, 2, 3 and 4
  // indicators before a joined emoji are 1, 0, 3 and 2: with an even count the last flag joins the
  // sequence and adds nothing, with an odd count a single indicator is left over.
  if (is_regional_indicator(c)) {
    if (next == ZWJ_EMOJI) return R{1, ZWJ_RI_FIRST};
    if (next == ZWJ_RI_FIRST || next == ZWJ_RI_ODD) return R{-1, ZWJ_RI_EVEN};
    if (next == ZWJ_RI_EVEN) return R{3, ZWJ_RI_ODD};
  }
  if (is_skin_tone(c) && next == ZWJ_EMOJI) return R{0, SKIN_TONE};
  if (c == 0xE007F && next == ZWJ_EMOJI) return R{0, ZWJ_TAG_END};
  // Tag characters before a joined emoji are counted backwards from U+E007F, so the state records
  // how many have been seen. Five letters before the end tag lead from ZWJ_TAG_END to the fifth
  // letter state, which the U+1F3F4 rule below accepts.
  if (is_tag_letter(c)) {
    if (next == ZWJ_TAG_END) return R{0, ZWJ_TAG_LETTER_1};
    // The step to `next + 1` relies on the six letter states having consecutive values, as do the
    // range comparisons below.
    if (next >= ZWJ_TAG_LETTER_1 && next < ZWJ_TAG_LETTER_6) return R{0, WidthInfo(next + 1)};
  }
  if (is_tag_digit(c)) {
    if (next == ZWJ_TAG_END || (next >= ZWJ_TAG_LETTER_1 && next <= ZWJ_TAG_LETTER_1 + 3))
      return R{0, ZWJ_TAG_DIGIT_1};
    if (next == ZWJ_TAG_DIGIT_1) return R{0, ZWJ_TAG_DIGIT_2};
    if (next == ZWJ_TAG_DIGIT_2) return R{0, ZWJ_TAG_DIGIT_3};
  }
  // Accepts three to six letters, or three digits with at most four letters after them. Other
  // lengths fall through to the plain lookup.
  if (c == 0x1F3F4 && ((next >= ZWJ_TAG_LETTER_1 + 2 && next <= ZWJ_TAG_LETTER_6) || next == ZWJ_TAG_DIGIT_3))
    return R{0, EMOJI};
  if (c == 0x16D63 && (next == KIRAT_RAI_E || next == KIRAT_RAI_AI)) return R{0, PLAIN};
  if (c == 0x16D67 && next == KIRAT_RAI_E) return R{1, KIRAT_RAI_AI};
  if (c == 0x16D68 && next == KIRAT_RAI_E) return R{1, KIRAT_RAI_E};
  if (c == 0x16D69 && next == KIRAT_RAI_E) return R{0, PLAIN};
  return std::nullopt;
}

// The order of the tests matters, since an earlier rule hides the later ones. A pending
// presentation bit either meets its base character and returns, or is removed from `next` so that
// the remaining rules see the state without it.
std::pair<int, WidthInfo> step(char32_t c, WidthInfo next, bool cjk) {
  // Rule 0 looks at the state as it arrives.
  if (next == ALEF && c >= 0x064B && c <= 0x065F) return {0, ALEF};
  if (is_emoji_presentation(next) && !is_zwj_emoji_presentation(next)) {
    // This must come before the branch for code points up to U+00A0: '#' followed by U+FE0F is 2
    // columns wide, but that branch would return 1.
    if (starts_emoji_presentation_seq(c)) return {2, EMOJI};
    next = unset_emoji_presentation(next);
  }
  if (next == ZWJ_EMOJI && lookup(c, cjk).second == EMOJI) return {0, EMOJI};
  // Also has to precede the U+00A0 branch, which would give these three signs 1 column and ignore
  // the overlay to their right.
  if (cjk && (next == SOLIDUS || next == ALEF_SOLIDUS) && (c == '<' || c == '=' || c == '>'))
    return {2, PLAIN};
  if (c <= 0xA0) {
    // CR LF counts as one column: LF is read first and adds 1, then CR sees the LF state and adds
    // 0. A CR on its own adds 1.
    if (c == '\r') return {next == LF ? 0 : 1, PLAIN};
    if (c == '\n') return {1, LF};
    return {1, PLAIN};
  }
  // With nothing relevant to the right, lookup() is enough; it also creates the first pending bit
  // when `c` is a variation selector.
  if (next == PLAIN) return lookup(c, cjk);
  if (!cjk && c == 0xFE01) return {0, set_vs1_2(next)};
  if (cjk && c == 0xFE00) return {0, set_vs1_2(next)};
  if (!cjk && c == 0xFE0E) return {0, set_text_presentation(next)};
  if (c == 0xFE0F) return {0, set_emoji_presentation(next)};
  if (!cjk && is_text_presentation(next)) {
    if (starts_non_ideographic_text_presentation_seq(c)) return {1, PLAIN};
    next = unset_text_presentation(next);
  } else if (is_vs1_2(next)) {
    if (is_quote(c)) return {cjk ? 1 : 2, PLAIN};
    next = unset_vs1_2(next);
  }
  if (is_ligature_transparent(next)) {
    // U+200D is itself in the transparent set, so it must be tested first; otherwise the state
    // would pass unchanged and the joiner would not be recorded.
    if (c == 0x200D) return {0, set_zwj_bit(next)};
    if (is_char_ligature_transparent(c)) return {0, next};
  }
  // The character keeps its own width while the overlay state travels on to the left, until a
  // character that is not transparent is reached.
  if (cjk && next == SOLIDUS && is_solidus_transparent(c)) return {lookup(c, true).first, SOLIDUS};
  if (auto r = pair_rule(c, next)) return *r;
  return lookup(c, cjk);
}

// Decodes the character that ends at `end` (exclusive) and moves `end` to its first byte. A byte that does
// not end a well-formed sequence is taken alone as U+FFFD.
char32_t decode_back(std::string_view s, std::size_t& end) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char last = byte(end - 1);
  if (last < 0x80) {
    --end;
    return last;
  }
  std::size_t start = end - 1;
  int back = 0;
  // Steps back over at most three continuation bytes, as a UTF-8 sequence has no more than four
  // bytes.
  while (back < 3 && start > 0 && (byte(start) & 0xC0) == 0x80) {
    --start;
    ++back;
  }
  unsigned char lead = byte(start);
  std::size_t len = end - start;
  // A byte below 0xC2 cannot lead a sequence and gets 0, which never equals `len`. This covers
  // stray continuation bytes and the overlong leads 0xC0 and 0xC1, so the overlong test below
  // needs only the lengths 3 and 4.
  std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (need == len && lead <= 0xF4) {
    char32_t cp = need == 2 ? lead & 0x1F : need == 3 ? lead & 0x0F : lead & 0x07;
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    for (std::size_t i = start + 1; i < end; ++i) cp = cp << 6 | (byte(i) & 0x3F);
    bool overlong = (need == 3 && cp < 0x800) || (need == 4 && cp < 0x10000);
    if (!overlong && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      end = start;
      return cp;
    }
  }
  // Only the last byte is consumed, so a truncated E2 82 yields two U+FFFD, one per byte.
  --end;
  return 0xFFFD;
}

// Sums the widths from right to left, starting in the PLAIN state; empty text gives 0. The two
// shortcuts must return what step() would for the same input, so a rule change there that affects
// plain text has to be carried over here.
std::int64_t measure(std::string_view text, bool cjk) {
  std::int64_t total = 0;
  WidthInfo st = PLAIN;
  std::size_t end = text.size();
  while (end > 0) {
    // Printable ASCII before plain text is one column and leaves the state plain.
    unsigned char last = static_cast<unsigned char>(text[end - 1]);
    if (st == PLAIN && last >= 0x20 && last < 0x7F) {
      ++total;
      --end;
      continue;
    }
    char32_t c = decode_back(text, end);
    if (st == PLAIN && c > 0xA0) {
      // Before plain text only the trie matters unless the character is special.
      int v = trie_value(c, cjk);
      if (v < 3) {
        total += v;
        continue;
      }
    }
    // `w` can be -1, so the running total may fall as well as rise.
    auto [w, next] = step(c, st, cjk);
    total += w;
    st = next;
  }
  return total;
}

// Control characters have no width on their own and give nullopt, while the same characters inside
// a string count as 1 in step(), apart from a CR before LF. Callers therefore cannot get a
// string's width by adding up single characters.
std::optional<int> char_width(char32_t c, bool cjk) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  if (c <= 0x7E) return 1;
  return lookup(c, cjk).first;
}

}  // namespace

// The bits 0x8000, 0x4000 and 0x0200 mark a pending variation selector, and each setter clears the
// other two, so the selector nearest the base wins. Bit 0x2000 marks a state that must survive a
// selector: with it the setters and unsetters keep the remaining bits, without it an unsetter
// falls back to PLAIN.
bool is_emoji_presentation(WidthInfo s) { return s & 0x8000; }
bool is_zwj_emoji_presentation(WidthInfo s) { return (s & 0xB000) == 0x9000; }
bool is_text_presentation(WidthInfo s) { return s & 0x4000; }
bool is_vs1_2(WidthInfo s) { return s & 0x0200; }
bool is_ligature_transparent(WidthInfo s) { return s & 0x2000; }
WidthInfo set_emoji_presentation(WidthInfo s) {
  // States with 0x1000 set and 0x8000 clear are kept too, so a joiner sequence is not forgotten
  // when U+FE0F is read within it.
  if ((s & 0x2000) || (s & 0x9000) == 0x1000) return WidthInfo((s & 0x3DFF) | 0x8000);
  return 0x8000;
}
WidthInfo set_text_presentation(WidthInfo s) {
  return (s & 0x2000) ? WidthInfo((s & 0x3DFF) | 0x4000) : 0x4000;
}
WidthInfo set_vs1_2(WidthInfo s) { return (s & 0x2000) ? WidthInfo((s & 0x3FFF) | 0x0200) : 0x0200; }
WidthInfo unset_emoji_presentation(WidthInfo s) { return (s & 0x2000) ? WidthInfo(s & 0x7FFF) : PLAIN; }
WidthInfo unset_text_presentation(WidthInfo s) { return (s & 0x2000) ? WidthInfo(s & 0xBFFF) : PLAIN; }
WidthInfo unset_vs1_2(WidthInfo s) { return (s & 0x2000) ? WidthInfo(s & 0xFDFF) : PLAIN; }
// pair_rule() tests several states whose names end in _ZWJ but which it never returns itself, such
// as HEBREW_LAMED_ZWJ; they are reached by adding this bit to the state without the joiner.
WidthInfo set_zwj_bit(WidthInfo s) { return WidthInfo(s | 0x0400); }

int trie_value(char32_t c, bool cjk) {
  // Values beyond Unicode are measured as U+FFFD, which keeps the root index within the table.
  if (c > 0x10FFFF) c = 0xFFFD;
  const std::uint8_t* root = cjk ? t::width_root_cjk : t::width_root;
  const std::uint8_t* middle = t::width_middle[root[c >> 13]];
  const std::uint8_t* leaf = t::width_leaves[middle[(c >> 7) & 63]];
  // Four characters share a leaf byte. U+4E2D uses root entry 2, middle entry 28 and leaf byte 11,
  // and its low two bits, 1, select bits 2 and 3 of that byte.
  return (leaf[(c >> 2) & 31] >> (2 * (c & 3))) & 3;
}

std::pair<int, WidthInfo> lookup_width(char32_t c) { return lookup(c, false); }
std::pair<int, WidthInfo> lookup_width_cjk(char32_t c) { return lookup(c, true); }
std::pair<int, WidthInfo> width_in_str(char32_t c, WidthInfo next) { return step(c, next, false); }
std::pair<int, WidthInfo> width_in_str_cjk(char32_t c, WidthInfo next) { return step(c, next, true); }

std::int64_t str_width_impl(std::string_view text) { return measure(text, false); }
std::int64_t str_width_cjk_impl(std::string_view text) { return measure(text, true); }
std::optional<int> char_width_impl(char32_t c) { return char_width(c, false); }
std::optional<int> char_width_cjk_impl(char32_t c) { return char_width(c, true); }
std::int64_t string(std::string_view text, bool cjk) {
  return cjk ? str_width_cjk_impl(text) : str_width_impl(text);
}
std::optional<int> char_(char32_t c, bool cjk) { return cjk ? char_width_cjk_impl(c) : char_width_impl(c); }

// Maps the 1,024-code-point window to its bitmap; the case order must match the order of the rows
// in the table. U+2764 lies in window 9, so row 2, byte 108, bit 4 holds the answer.
bool starts_emoji_presentation_seq(char32_t c) {
  int map;
  switch (c >> 10) {
    case 0:
      map = 0;
      break;
    case 8:
      map = 1;
      break;
    case 9:
      map = 2;
      break;
    case 10:
      map = 3;
      break;
    case 12:
      map = 4;
      break;
    case 124:
      map = 5;
      break;
    case 125:
      map = 6;
      break;
    default:
      return false;
  }
  return (t::emoji_presentation_leaves[map][(c >> 3) & 127] >> (c & 7)) & 1;
}

bool starts_non_ideographic_text_presentation_seq(char32_t c) {
  return in_pages(t::text_presentation_leaf, 10, c);
}
bool is_emoji_modifier_base(char32_t c) { return in_pages(t::emoji_modifier_leaf, 8, c); }

bool is_char_ligature_transparent(char32_t c) {
  return c == 0x034F || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180D) || c == 0x180F ||
         c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool is_transparent_zero_width(char32_t c) {
  return lookup_width(c).first == 0 && in_ranges(kNonTransparentZeroWidths, c);
}

bool is_solidus_transparent(char32_t c) {
  return is_char_ligature_transparent(c) ||
         in_code_ranges(t::solidus_transparent, t::solidus_transparent_count, c);
}

}  // namespace internal::readline::unicode::width
