#include "internal/tiktoken/tiktoken.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/buildinfo/parse_int.hpp"
#include "internal/buildinfo/sanitizer.hpp"
#include "platform/error.hpp"

namespace internal::tiktoken {
namespace {

using Ids = std::vector<std::uint32_t>;
using Pieces = std::vector<std::string>;

const Encoding& cl100k() { return cl100k_base(); }

Pieces split(std::string_view text) {
  std::string storage;
  Pieces out;
  for (auto piece : regexp_search_all(text, storage)) out.emplace_back(piece);
  return out;
}

// The merge exactly as defined: rescan every pair after each merge, lowest rank first, leftmost on ties.
Ids reference_merge(const Encoding& e, std::string_view piece) {
  std::vector<std::size_t> starts;  // where each part starts, then the end of the piece
  for (std::size_t i = 0; i <= piece.size(); ++i) starts.push_back(i);
  auto part = [&](std::size_t i, std::size_t parts) {
    return piece.substr(starts[i], starts[i + parts] - starts[i]);
  };
  for (;;) {
    std::vector<Rank> pairs;
    for (std::size_t i = 0; i + 2 < starts.size(); ++i) pairs.push_back(e.lookup(part(i, 2)));
    std::ptrdiff_t best = arg_min(pairs);
    if (best < 0) break;
    starts.erase(starts.begin() + best + 1);
  }
  Ids ids;
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) ids.push_back(e.lookup(part(i, 1)));
  return ids;
}

TEST(Tiktoken, PublishedTokenIds) {
  struct Case {
    std::string text;
    Ids ids;
  };
  const Case cases[] = {
      {"", {}},
      {"hello world", {15339, 1917}},
      {"Hello, world!", {9906, 11, 1917, 0}},
      {"tiktoken is great!", {83, 1609, 5963, 374, 2294, 0}},
      {"antidisestablishmentarianism", {519, 85342, 34500, 479, 8997, 2191}},
      {"2 + 2 = 4", {17, 489, 220, 17, 284, 220, 19}},
      {"お誕生日おめでとう", {33334, 45918, 243, 21990, 9080, 33334, 62004, 16556, 78699}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cl100k().encode(c.text), c.ids) << c.text;
    EXPECT_EQ(cl100k().count(c.text), c.ids.size()) << c.text;
  }
}

TEST(Tiktoken, SpecialTokenTextIsOrdinaryText) {
  // "<|", "endoftext", "|>" as plain pieces, never the special id 100257.
  EXPECT_EQ(cl100k().encode("<|endoftext|>"), (Ids{27, 91, 8862, 728, 428, 91, 29}));
  for (const auto& [text, id] : cl100k_base_special_tokens()) {
    Ids ids = cl100k().encode("a " + text + " b");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << text;
    EXPECT_GT(ids.size(), 3u);
  }
  EXPECT_EQ(cl100k().special_tokens_encoder().at("<|endofprompt|>"), 100276u);
  EXPECT_EQ(cl100k().special_tokens_decoder().at(100257), "<|endoftext|>");
  EXPECT_EQ(cl100k().special_tokens_encoder().size(), 5u);
}

TEST(Tiktoken, SplitPatternPieces) {
  struct Case {
    std::string text;
    Pieces pieces;
  };
  const Case cases[] = {
      // A word takes the space before it.
      {"hello world", {"hello", " world"}},
      // Of a blank run before a word, the last blank goes with the word.
      {"a   b", {"a", "  ", " b"}},
      {"a\t\t b", {"a", "\t\t", " b"}},
      // Blanks at the very end of the text are one piece, also across a line feed.
      {"abc  ", {"abc", "  "}},
      {"x \n  ", {"x", " \n  "}},
      // Blanks up to the last line break are one piece, what follows is split as above.
      {"\n\n  x", {"\n\n", " ", " x"}},
      {"a\r\n\r\nb", {"a", "\r\n\r\n", "b"}},
      // A multi-byte blank is given back whole.
      {"a\u3000\u3000b", {"a", "\u3000", "\u3000b"}},
      // Digits in groups of at most three, never joined to letters or a leading space.
      {"1234567", {"123", "456", "7"}},
      {"x 2024ab", {"x", " ", "202", "4", "ab"}},
      {"٣٤٥٦", {"٣٤٥", "٦"}},
      // Contractions, in either letter case, are pieces of their own.
      {"don't", {"don", "'t"}},
      {"I'm they're we've she'd it's WE'LL IT'S",
       {"I", "'m", " they", "'re", " we", "'ve", " she", "'d", " it", "'s", " WE", "'LL", " IT", "'S"}},
      {"'x", {"'x"}},
      // Punctuation runs take one leading space and trailing line breaks.
      {"a += b;\n\nc", {"a", " +=", " b", ";\n\n", "c"}},
      {"====", {"===="}},
      // Letters of any script; a non-letter, non-digit character may lead a word.
      {"naïve café", {"naïve", " café"}},
      {"(hello", {"(hello"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), c.pieces) << c.text;
}

TEST(Tiktoken, PiecesCoverTheWholeText) {
  std::string text = "int main() {\n    return 0;   \n}\n\n\t// done   ";
  std::string joined;
  for (const auto& p : split(text)) joined += p;
  EXPECT_EQ(joined, text);
}

TEST(Tiktoken, InvalidUtf8IsEncodedWithReplacementCharacters) {
  EXPECT_EQ(cl100k().encode("a\xff"
                            "b"),
            cl100k().encode("a\uFFFD"
                            "b"));
  EXPECT_EQ(cl100k().count("\xc3"), cl100k().encode("\uFFFD").size());
}

TEST(Tiktoken, ArgMin) {
  EXPECT_EQ(arg_min({}), -1);
  std::vector<Rank> none = {kNoRank, kNoRank};
  EXPECT_EQ(arg_min(none), -1);
  std::vector<Rank> ties = {5, 3, 3};
  EXPECT_EQ(arg_min(ties), 1);
  std::vector<Rank> last = {kNoRank, 9, kNoRank, 2};
  EXPECT_EQ(arg_min(last), 3);
}

// Equal ranks merge leftmost first: "aaa" is "aa" + "a", not "a" + "aa".
TEST(Tiktoken, LeftmostPairWinsOnEqualRanks) {
  Encoding e({{"a", 0}, {"b", 1}, {"aa", 2}, {"ab", 3}, {"aab", 4}}, {});
  EXPECT_EQ(e.merge("aaa"), (Ids{2, 0}));
  EXPECT_EQ(e.encode("aaab"), (Ids{2, 3}));  // "aa" first, then "ab" (no "aab" after that split)
  EXPECT_EQ(e.encode("aab"), (Ids{4}));      // a piece that is a token is that token
  EXPECT_EQ(e.merge("c"), (Ids{kNoRank}));   // a byte without rank
  EXPECT_EQ(e.size(), 5u);
  EXPECT_EQ(e.decode_token(3), "ab");
  EXPECT_EQ(e.decode_token(7), "");
}

// The heap and per-rank queue merges of long pieces give the ids of the definition.
TEST(Tiktoken, LongPieceMergesMatchTheDefinition) {
  std::mt19937 rng(12345);
  const std::string alphabets[] = {"=", " ", "-=", "ab", "abcdefgh", "\xe3\x81\x82\xe3\x81\x84"};
  for (std::size_t length : {50, 97, 300, 2049, 3000}) {
    for (const auto& alphabet : alphabets) {
      std::string piece;
      while (piece.size() < length) {
        // Runs of one character with random lengths, so many pairs share ranks.
        char c = alphabet[rng() % alphabet.size()];
        piece.append(1 + rng() % 9, c);
      }
      piece.resize(length);
      EXPECT_EQ(cl100k().merge(piece), reference_merge(cl100k(), piece))
          << "length " << length << " alphabet " << alphabet;
    }
  }
}

TEST(Tiktoken, EmbeddedVocabulary) {
  std::string_view ranks = cl100k_base_mergeable_ranks();
  EXPECT_EQ(std::count(ranks.begin(), ranks.end(), '\n'), 100'255);
  EXPECT_TRUE(ranks.starts_with("IQ== 0\n"));
  EXPECT_TRUE(ranks.ends_with("IENvbnZleW9y 100255"));
  const Encoding& e = cl100k();
  EXPECT_EQ(e.size(), 100'256u);
  for (int b = 0; b < 256; ++b) {
    char byte = static_cast<char>(b);
    EXPECT_NE(e.lookup(std::string_view(&byte, 1)), kNoRank) << b;
  }
  EXPECT_EQ(e.decode_token(15339), "hello");
  EXPECT_EQ(e.decode_token(100255), " Conveyor");
  EXPECT_EQ(e.lookup(" world"), 1917u);
  EXPECT_EQ(&cl100k_base(), &cl100k_base());
}

TEST(Tiktoken, GeneratedTablesAgreeWithTheRankFileReadAtRunTime) {
  const Encoding& generated = cl100k();
  Encoding read = Encoding::from_rank_file(cl100k_base_mergeable_ranks(), cl100k_base_special_tokens());
  ASSERT_EQ(generated.size(), read.size());
  for (const auto& [bytes, rank] : parse_mergeable_ranks(cl100k_base_mergeable_ranks())) {
    ASSERT_EQ(generated.lookup(bytes), rank);
    ASSERT_EQ(generated.decode_token(rank), bytes);
  }
  EXPECT_EQ(generated.decode_token(100'256), "");
  EXPECT_EQ(generated.lookup(std::string(200, 'x')), kNoRank);
  EXPECT_EQ(generated.special_tokens_encoder(), read.special_tokens_encoder());
  // Long pieces take the merge that indexes by rank; both forms must have it.
  std::string text =
      "Hello, world! 12345 " + std::string(5000, 'a') + " \n\n  tabs\t" + std::string(3000, ' ');
  EXPECT_EQ(generated.encode(text), read.encode(text));
}

TEST(Tiktoken, MalformedRankFilesAreRefused) {
  EXPECT_EQ(parse_mergeable_ranks("QQ== 0\n\nQg== 1\n").size(), 2u);
  // Both readers refuse the same way.
  auto failure = [](std::string_view text) {
    std::string texts[2] = {"accepted", "accepted"};
    try {
      parse_mergeable_ranks(text);
    } catch (const platform::Error& e) {
      texts[0] = e.text();
    }
    try {
      Encoding::from_rank_file(text, {});
    } catch (const platform::Error& e) {
      texts[1] = e.text();
    }
    EXPECT_EQ(texts[0], texts[1]) << text;
    return texts[0];
  };
  EXPECT_EQ(failure("QQ== x"), "invalid syntax");
  EXPECT_EQ(failure("QQ== -1"), "invalid syntax");
  EXPECT_EQ(failure("QQ== 2147483648"), "value out of range");
  EXPECT_EQ(failure("QQ== "), "invalid syntax");
  EXPECT_EQ(failure("QQ==\nQg== 1"), "Failure(rank file line 1: expected two fields)");
  EXPECT_EQ(failure("QQ== 1 2"), "Failure(rank file line 1: expected two fields)");
  EXPECT_EQ(failure("QQ== 0\n!!!! 1"), "Failure(rank file line 2: invalid base64 token)");
  EXPECT_EQ(parse_mergeable_ranks("QQ== 2147483647")[0].second, 2'147'483'647u);
  EXPECT_EQ(failure("QQ== 1\nQUI= 2\nQUJD 3\nQUJDRA== 4"), "accepted");
  EXPECT_EQ(failure("QQ 1"), "accepted");  // unpadded base64 is read too
  EXPECT_EQ(parse_mergeable_ranks("QQ 1")[0].first, "A");
  EXPECT_EQ(failure("Q=Q= 1"), "Failure(rank file line 1: invalid base64 token)");

  // A byte string listed twice keeps its last rank.
  Encoding twice = Encoding::from_rank_file("QQ== 0\nQg== 1\nQQ== 5", {});
  EXPECT_EQ(twice.lookup("A"), 5u);
  EXPECT_EQ(twice.decode_token(5), "A");
  EXPECT_EQ(twice.decode_token(0), "");
  EXPECT_EQ(twice.size(), 2u);
  Encoding abcd = Encoding::from_rank_file("QQ== 1\nQUI= 2\nQUJD 3\nQUJDRA== 4", {});
  EXPECT_EQ(abcd.decode_token(4), "ABCD");
  EXPECT_EQ(abcd.lookup("AB"), 2u);
}

// Counts `text` and gives the count with the processor time the calling thread spent on it (a text without
// line feeds is counted on the calling thread alone), which other load on the machine changes far less than
// the time that passes.
struct Timed {
  std::size_t count;
  double cpu_ms;
};
Timed timed_count(const std::string& text) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  double started = now();
  std::size_t count = cl100k().count(text);
  return {count, now() - started};
}

// A Debug build under the address sanitizer counts about 50 times slower than the release build (a million
// characters: 90 ms against 4.5 s on an idle machine), and the processor time of a thread grows by half again
// or more when the sanitizer suite fills every core. A quadratic merge of a million one-character pieces
// takes hours in either build, so the bound can be wide: far past either build's time on a loaded machine.
constexpr double kLongRunBoundMs = internal::buildinfo::kAddressSanitizer ? 30000 : 5000;

// Long runs of one character are one piece each and must not merge in quadratic time. The count takes about
// 100 ms of CPU time in the release build; the figure itself is bench/tiktoken_bench's.
TEST(Tiktoken, LongRunsCountQuickly) {
  cl100k();  // the vocabulary is built once, outside the timing
  struct Case {
    std::string text;
    std::size_t tokens;
  };
  for (const Case& c : {Case{std::string(100'000, ' '), 782}, Case{std::string(1'000'000, '='), 15'625}}) {
    Timed t = timed_count(c.text);
    EXPECT_EQ(t.count, c.tokens) << c.text.size();
    EXPECT_LT(t.cpu_ms, kLongRunBoundMs) << c.text.size();
  }
}

// Text made of fragments that put line feeds next to every kind of piece.
std::string tricky_text(std::size_t size, unsigned seed) {
  const char* fragments[] = {"a \n  b", "x\n\n y", "=\n=",         " \n\t\n",     "\n\n",
                             "  \n",    "word",    " word",        "\n",          "123\n456",
                             "\n'll",   "\r\n",    "\n\u3000x",    "\u00a0\n",    "\n(x",
                             ";\n\n}",  "   ",     "\tif (x) {\n", "caf\u00e9\n", "\n\n\n  "};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) text += fragments[rng() % std::size(fragments)];
  return text;
}

// Cutting at the chosen places never changes the pieces.
TEST(Tiktoken, ChunksSplitLikeTheWholeText) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::string text = tricky_text(200'000, seed);
    Pieces whole = split(text), joined;
    auto bounds = Encoding::chunk_bounds(text, 64);
    EXPECT_GT(bounds.size(), 30u);
    EXPECT_EQ(bounds.front(), 0u);
    EXPECT_EQ(bounds.back(), text.size());
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      ASSERT_LT(bounds[i], bounds[i + 1]);
      for (auto& p : split(std::string_view(text).substr(bounds[i], bounds[i + 1] - bounds[i])))
        joined.push_back(std::move(p));
    }
    EXPECT_EQ(joined, whole) << seed;
  }
  EXPECT_EQ(Encoding::chunk_bounds("no line feeds at all", 4), (std::vector<std::size_t>{0, 20}));
  EXPECT_EQ(Encoding::chunk_bounds("", 4), (std::vector<std::size_t>{0, 0}));
}

// Large texts are counted in chunks on several threads; the ids are those of one pass over the pieces.
TEST(Tiktoken, LargeTextsGiveTheIdsOfOnePass) {
  std::string text = tricky_text(5'000'000, 9);
  Ids expected;
  std::string storage;
  for (auto piece : regexp_search_all(text, storage)) cl100k().encode_piece(piece, expected);
  EXPECT_EQ(cl100k().encode(text), expected);
  EXPECT_EQ(cl100k().count(text), expected.size());
}

TEST(Tiktoken, ThreadsShareTheEncoding) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + ": the quick brown fox, don't you?\n";
  Ids expected = cl100k().encode(text);
  std::vector<std::thread> threads;
  std::vector<Ids> results(4);
  for (std::size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] { results[t] = cl100k().encode(text); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace internal::tiktoken
