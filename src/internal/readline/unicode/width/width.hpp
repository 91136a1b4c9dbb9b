#pragma once
// Display width of characters and texts in terminal columns: East Asian Width on Unicode 16.0 data, emoji
// sequences (presentation selectors, skin tones, ZWJ sequences, flags, tag sequences) and a few script
// ligatures whose clusters take fewer columns than their characters. Two variants: the standard one (East
// Asian ambiguous characters are one column) and the CJK one (they are two). Pure: constant tables only,
// no failure for any input.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace internal::readline::unicode::width {

// What the text to the right of a character begins with, carried right to left while a text is measured.
// The high bits are flags (0x8000 VS16 follows, 0x4000 VS15 follows, 0x2000 ligature context, 0x1000 ZWJ
// sequence or ligature identity, 0x0400 ZWJ inside a ligature context, 0x0200 VS1/VS2 follows).
using WidthInfo = std::uint16_t;

namespace state {
inline constexpr WidthInfo PLAIN = 0x0000, LF = 0x0001, SKIN_TONE = 0x0002, RI_SINGLE = 0x0003,
                           RI_RUN = 0x0004, EMOJI = 0x0005, ZWJ_EMOJI = 0x1006, ZWJ_KEYCAP = 0x1007,
                           ZWJ_RI_FIRST = 0x0009, ZWJ_RI_EVEN = 0x000A, ZWJ_RI_ODD = 0x000B,
                           ZWJ_TAG_END = 0x0010, ZWJ_TAG_DIGIT_1 = 0x0011, ZWJ_TAG_DIGIT_2 = 0x0012,
                           ZWJ_TAG_DIGIT_3 = 0x0013, ZWJ_TAG_LETTER_1 = 0x0019, ZWJ_TAG_LETTER_6 = 0x001E,
                           KIRAT_RAI_E = 0x0020, KIRAT_RAI_AI = 0x0021, ALEF = 0x30FF, ALEF_SOLIDUS = 0x38FF,
                           SOLIDUS = 0x3CFF, HEBREW_LAMED = 0x3800, HEBREW_LAMED_ZWJ = 0x3C00,
                           BUGINESE_YA = 0x3801, BUGINESE_YA_ZWJ = 0x3C01, BUGINESE_I_ZWJ_YA = 0x3C02,
                           TIFINAGH_CONSONANT = 0x3803, TIFINAGH_CONSONANT_ZWJ = 0x3C03,
                           TIFINAGH_JOINER_CONSONANT = 0x3C04, LISU_TONE_MYA_NA = 0x3C05,
                           OLD_TURKIC_ORKHON_I = 0x3806, OLD_TURKIC_ORKHON_I_ZWJ = 0x3C06,
                           KHMER_COENG_BASE = 0x3C07;
}  // namespace state

bool is_emoji_presentation(WidthInfo s);
bool is_zwj_emoji_presentation(WidthInfo s);
bool is_text_presentation(WidthInfo s);
bool is_vs1_2(WidthInfo s);
bool is_ligature_transparent(WidthInfo s);
WidthInfo set_emoji_presentation(WidthInfo s);
WidthInfo set_text_presentation(WidthInfo s);
WidthInfo set_vs1_2(WidthInfo s);
WidthInfo unset_emoji_presentation(WidthInfo s);
WidthInfo unset_text_presentation(WidthInfo s);
WidthInfo unset_vs1_2(WidthInfo s);
WidthInfo set_zwj_bit(WidthInfo s);

// Columns of a text (may be the sum of negative steps; not clamped). `cjk` selects the wide variant.
// Bytes that are not well-formed UTF-8 count as U+FFFD each.
std::int64_t string(std::string_view text, bool cjk = false);
// Columns of one character; none for a control character (below U+0020, U+007F to U+009F).
std::optional<int> char_(char32_t c, bool cjk = false);

std::int64_t str_width_impl(std::string_view text);
std::int64_t str_width_cjk_impl(std::string_view text);
std::optional<int> char_width_impl(char32_t c);
std::optional<int> char_width_cjk_impl(char32_t c);

// One right-to-left step: the columns that `c` adds (-1 to 3) and the state for the character to its left.
std::pair<int, WidthInfo> width_in_str(char32_t c, WidthInfo next);
std::pair<int, WidthInfo> width_in_str_cjk(char32_t c, WidthInfo next);
// Base columns and state from the trie and the special table.
std::pair<int, WidthInfo> lookup_width(char32_t c);
std::pair<int, WidthInfo> lookup_width_cjk(char32_t c);

bool starts_emoji_presentation_seq(char32_t c);
bool starts_non_ideographic_text_presentation_seq(char32_t c);
bool is_emoji_modifier_base(char32_t c);
bool is_char_ligature_transparent(char32_t c);
bool is_transparent_zero_width(char32_t c);
bool is_solidus_transparent(char32_t c);

// The trie's 2-bit value of a code point in either variant (3 marks a special entry); for the table tests.
int trie_value(char32_t c, bool cjk);

}  // namespace internal::readline::unicode::width
