#pragma once
// Constant tables of the display-width measure, generated from the Unicode 16.0 Character Database by
// scripts/gen-unicode-width.py (see tables.cpp). Layout:
// - width trie: root[code point >> 13] names a middle block, middle[(code point >> 7) & 63] a leaf, and
//   leaf[(code point >> 2) & 31] holds four 2-bit values; value 3 marks an entry of the special table.
// - emoji_presentation_leaves: bitmaps of the bases of emoji variation sequences, one per 1,024-code-point
//   window 0, 8, 9, 10, 12, 124 and 125.
// - text_presentation_leaf / emoji_modifier_leaf: sorted low-byte ranges per 256-code-point page.
// - solidus_transparent: sorted code-point ranges.

#include <cstddef>
#include <cstdint>

namespace internal::readline::unicode::width::tables {

struct ByteRange {
  std::uint8_t lo, hi;
};
struct PageRanges {
  std::uint32_t page;  // code point >> 8
  const ByteRange* ranges;
  std::size_t count;
};
struct CodeRange {
  std::uint32_t lo, hi;
};

extern const std::uint8_t width_root[256];
extern const std::uint8_t width_root_cjk[256];
extern const std::uint8_t width_middle[][64];
extern const std::uint8_t width_leaves[][32];
extern const std::uint8_t emoji_presentation_leaves[7][128];
extern const PageRanges text_presentation_leaf[10];
extern const PageRanges emoji_modifier_leaf[8];
extern const CodeRange solidus_transparent[];
extern const std::size_t solidus_transparent_count;
extern const std::size_t width_middle_count;
extern const std::size_t width_leaves_count;
extern const std::size_t emoji_presentation_count;
extern const std::size_t emoji_variation_base_count;
extern const std::size_t text_presentation_count;

}  // namespace internal::readline::unicode::width::tables
