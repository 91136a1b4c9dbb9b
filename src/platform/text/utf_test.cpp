#include "platform/text/utf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utf = platform::utf;

namespace {

constexpr std::size_t npos = std::string_view::npos;
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf, StrictValidation) {
  struct Case {
    std::string bytes;
    std::size_t bad;  // offset of the first ill-formed byte, npos when valid
  };
  const Case cases[] = {
      {"", npos},
      {"plain ascii", npos},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", npos},  // é € 😀
      {"\xEF\xBB\xBF"
       "bom",
       npos},                              // a byte-order mark is a character like any other
      {"\xED\x9F\xBF\xEE\x80\x80", npos},  // U+D7FF and U+E000 around the surrogates
      {"\xF4\x8F\xBF\xBF", npos},          // U+10FFFF
      {"\xC0\x80", 0},                     // overlong NUL
      {"\xC1\xBF", 0},                     // overlong two-byte
      {"\xE0\x80\xAF", 0},                 // overlong three-byte
      {"\xF0\x8F\xBF\xBF", 0},             // overlong four-byte
      {"\xED\xA0\x80", 0},                 // high surrogate
      {"a\xED\xBF\xBF", 1},                // low surrogate
      {"\xF4\x90\x80\x80", 0},             // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"ab\x80", 2},    // lone continuation byte
      {"\xE2\x82", 0},  // cut short at the end
      {"\xE2\x82x", 0},
      {"abcdefgh\xFF", 8},  // right after a whole ASCII word
      {"abcdefghijklmno\xC3", 15},
      {"abcdefghijklmnop\xC3\xA9qrstuvwx\x80", 26},
  };
  for (const auto& c : cases) {
    // The same bytes inside longer text: offsets move with the prefix, a suffix changes nothing.
    const std::string prefix = "abcdefghij\xC3\xA9";
    EXPECT_EQ(utf::find_invalid(prefix + c.bytes + "wxyz"), c.bad == npos ? npos : c.bad + prefix.size())
        << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf::find_invalid(c.bytes + "wxyz"), c.bad) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf::find_invalid(c.bytes), c.bad) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf::is_valid(c.bytes), c.bad == npos);
    if (c.bad == npos) {
      EXPECT_EQ(utf::decode_strict(c.bytes), c.bytes);
    } else {
      try {
        utf::decode_strict(c.bytes);
        ADD_FAILURE() << "accepted " << testing::PrintToString(c.bytes);
      } catch (const utf::Utf8Error& e) {
        EXPECT_EQ(e.offset(), c.bad);
      }
    }
  }
}

// Offset of the first ill-formed byte by the well-formed byte sequence table of the Unicode standard,
// written the plain way.
std::size_t reference_find_invalid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
    unsigned b0 = b(i);
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 <= 0x7F)
      len = 1;
    else if (b0 >= 0xC2 && b0 <= 0xDF)
      len = 2;
    else if (b0 == 0xE0)
      len = 3, lo = 0xA0;
    else if (b0 == 0xED)
      len = 3, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF)
      len = 3;
    else if (b0 == 0xF0)
      len = 4, lo = 0x90;
    else if (b0 == 0xF4)
      len = 4, hi = 0x8F;
    else if (b0 >= 0xF1 && b0 <= 0xF3)
      len = 4;
    else
      return i;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned c = b(i + k);
      if (c < (k == 1 ? lo : 0x80u) || c > (k == 1 ? hi : 0xBFu)) return i;
    }
    i += len;
  }
  return npos;
}

TEST(Utf, ValidationAgreesWithTheStandardTable) {
  // Random texts drawn from bytes that sit on the edges of the table.
  const unsigned char alphabet[] = {'a',  ' ',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                    0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                    0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  unsigned seed = 99;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    std::size_t len = next() % 24;
    for (std::size_t k = 0; k < len; ++k) s.push_back(static_cast<char>(alphabet[next() % sizeof alphabet]));
    ASSERT_EQ(utf::find_invalid(s), reference_find_invalid(s)) << testing::PrintToString(s);
  }
}

// U+FFFD for every maximal ill-formed subsequence (the Unicode recommendation).
TEST(Utf, LossyReplacement) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\xC0\xAF", kFffd + kFffd},
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"\xF0\x9F\x98", kFffd},  // one truncated sequence is one replacement
      {"\xF0\x9F\x98x", kFffd + "x"},
      {"\xE2\x82\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"},
      {"\x80\x80", kFffd + kFffd},
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf::decode_lossy(in), want) << testing::PrintToString(in);
}

// Chunk boundaries never change the result: a sequence cut by a boundary waits for the next chunk.
TEST(Utf, LossyDecoderAcrossChunks) {
  const std::string inputs[] = {
      "a\xF0\x9F\x98\x80z\xC3\xA9",
      "x\xE2\x82\xACy\xF0\x9F\x98",
      "\xE2\x82q\xFF\xC3",
      "\xF4\x90\x80\x80\xED\xA0\x80",
  };
  for (const auto& in : inputs) {
    std::string whole = utf::decode_lossy(in);
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      utf::LossyDecoder d;
      std::string out = d.feed(std::string_view(in).substr(0, cut));
      out += d.feed(std::string_view(in).substr(cut));
      out += d.finish();
      EXPECT_EQ(out, whole) << testing::PrintToString(in) << " cut at " << cut;
    }
    utf::LossyDecoder bytewise;
    std::string out;
    for (char c : in) out += bytewise.feed(std::string_view(&c, 1));
    out += bytewise.finish();
    EXPECT_EQ(out, whole) << "byte by byte " << testing::PrintToString(in);
  }
}

TEST(Utf, LossyDecoderHoldsOnlyIncompleteSequences) {
  utf::LossyDecoder d;
  EXPECT_EQ(d.feed("ab\xF0\x9F"), "ab");
  EXPECT_EQ(d.feed("\x98"), "");
  EXPECT_EQ(d.feed("\x80!"), "\xF0\x9F\x98\x80!");
  EXPECT_EQ(d.feed("\xE2\x82"), "");
  EXPECT_EQ(d.finish(), kFffd);
  EXPECT_EQ(d.finish(), "");
}

TEST(Utf, Utf16Length) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},
      {"\xE2\x82\xAC", 1},
      {"\xF0\x9F\x98\x80", 2},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 6},
      {"\xEF\xBB\xBF", 1},
  };
  for (const auto& [text, units] : cases) {
    EXPECT_EQ(utf::utf16_length(text), units) << text;
    EXPECT_EQ(utf::to_utf16(text).size(), units) << text;
  }
}

// Long texts go through the word-at-a-time count: every alignment and length must agree with the conversion.
TEST(Utf, Utf16LengthOfLongTexts) {
  const std::string pieces[] = {"abc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                                " "};
  std::string text;
  unsigned seed = 1;
  while (text.size() < 5000) {
    seed = seed * 1103515245u + 12345u;
    text += pieces[(seed >> 16) % 6];
  }
  for (std::size_t start = 0; start < 12; ++start) {
    std::string_view t = std::string_view(text).substr(start);
    // Begin at a character boundary so the tail is valid UTF-8.
    while (!t.empty() && (static_cast<unsigned char>(t[0]) & 0xC0) == 0x80) t.remove_prefix(1);
    EXPECT_EQ(utf::utf16_length(t), utf::to_utf16(t).size()) << start;
  }
  std::string emoji;
  for (int i = 0; i < 3000; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(utf::utf16_length(emoji), 6000u);
  EXPECT_EQ(utf::utf16_length(std::string(4099, 'x')), 4099u);
}

TEST(Utf, TruncateAndSliceNeverSplitAPair) {
  const std::string s =
      "a\xF0\x9F\x98\x80"
      "b\xC3\xA9";  // a 😀 b é : 5 units
  const std::pair<std::size_t, std::string> truncations[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {3, "a\xF0\x9F\x98\x80"},
      {4,
       "a\xF0\x9F\x98\x80"
       "b"},
      {5, s},
      {99, s},
  };
  for (const auto& [units, want] : truncations) EXPECT_EQ(utf::truncate_utf16(s, units), want) << units;

  EXPECT_EQ(utf::slice_utf16(s, 1, 3), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf::slice_utf16(s, 3, 5), "b\xC3\xA9");
  EXPECT_EQ(utf::slice_utf16(s, 2, 4),
            "\xF0\x9F\x98\x80"
            "b");  // a start inside the pair moves back
  EXPECT_EQ(utf::slice_utf16(s, 4, 2), "");
  EXPECT_EQ(utf::slice_utf16(s, 9, 12), "");
  EXPECT_EQ(utf::byte_offset_of_utf16(s, 2), 1u);
}

// A cut inside a character ends before its lead byte; a cut at a character's end, or among bytes that are no
// UTF-8 sequence's start, keeps every byte.
TEST(Utf, WholeCharactersEndBeforeACutCharacter) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3\xA9", 3},          // é whole
      {"a\xC3", 1},              // é cut after its lead
      {"a\xE2\x82", 1},          // € cut after two of three bytes
      {"a\xE2\x82\xAC", 4},      // € whole
      {"a\xF0\x9F\x98", 1},      // 😀 cut after three of four bytes
      {"\xF0", 0},               // a lead alone
      {"a\xF0\x9F\x98\x80", 5},  // 😀 whole
      {"a\x80\x80\x80\x80", 5},  // continuation bytes without a lead near: left to the decoding
      {"a\x80", 2},
  };
  for (const auto& [bytes, end] : cases)
    EXPECT_EQ(utf::whole_characters_end(bytes), end) << utf::debug_quoted(bytes);
}

TEST(Utf, CompareUtf16) {
  struct Case {
    std::string a, b;
    int sign;
  };
  const Case cases[] = {
      {"", "", 0},
      {"abc", "abc", 0},
      {"ab", "abc", -1},
      {"abd", "abc", 1},
      {"\xC3\xA8", "\xC3\xA9", -1},               // differ in a continuation byte
      {"\xF0\x9F\x98\x80", "\xEF\xBD\xA1", -1},   // U+1F600 (D83D DE00) sorts before U+FF61
      {"x\xEF\xBF\xBF", "x\xF0\x90\x80\x80", 1},  // U+FFFF after U+10000 in UTF-16 order
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", -1},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x99\x80", -1},
      {"\xED\x9F\xBF", "\xF0\x90\x80\x80", -1},  // U+D7FF before any supplementary character
      {"a\xF0\x9F\x98\x80", "a", 1},
  };
  for (const auto& c : cases) {
    int got = utf::compare_utf16(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign)
        << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
    int back = utf::compare_utf16(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    // The same order as comparing the UTF-16 forms.
    int ref = utf::to_utf16(c.a).compare(utf::to_utf16(c.b));
    EXPECT_EQ((ref > 0) - (ref < 0), c.sign);
  }
  // Byte order disagrees above U+FFFF.
  EXPECT_GT(std::string("\xF0\x9F\x98\x80").compare("\xEF\xBD\xA1"), 0);
  EXPECT_TRUE(utf::less_utf16("\xF0\x9F\x98\x80", "\xEF\xBD\xA1"));
}

TEST(Utf, Utf16Conversions) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  std::u16string u = utf::to_utf16(text);
  EXPECT_EQ(u, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF}));
  EXPECT_EQ(utf::from_utf16(u), text);
  // Unpaired surrogates become U+FFFD.
  EXPECT_EQ(utf::from_utf16(std::u16string{0xD83D, u'x'}), kFffd + "x");
  EXPECT_EQ(utf::from_utf16(std::u16string{0xDE00}), kFffd);
  EXPECT_EQ(utf::from_utf16(std::u16string{u'a', 0xD83D}), "a" + kFffd);

  std::string out;
  utf::append_code_point(out, 0xD800);
  utf::append_code_point(out, 0x110000);
  utf::append_code_point(out, 0x7FF);
  EXPECT_EQ(out, kFffd + kFffd + "\xDF\xBF");

  std::size_t pos = 1;
  EXPECT_EQ(utf::next_code_point(text, pos), 0xE9u);
  EXPECT_EQ(pos, 3u);
}

}  // namespace
