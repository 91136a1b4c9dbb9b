#pragma once
// Byte-pair encoding of text into cl100k_base token ids. The vocabulary's rank tables are generated at build
// time and used as they are mapped from the executable, so no process builds a table; the embedded rank file
// remains for tests and for vocabularies read at run time.
//
// Encoding a text: the split pattern cuts it into pieces (words with an optional leading non-letter, groups
// of at most three digits, punctuation runs, whitespace runs, contractions); each piece's UTF-8 bytes are a
// token of their own when the vocabulary has them, and are otherwise merged pair by pair from single bytes,
// always merging the adjacent pair of lowest rank (the leftmost among equal ranks). Special-token text such
// as "<|endoftext|>" is encoded as ordinary text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::regex {
class Pattern;
}

namespace internal::tiktoken {

namespace tables {
struct Vocabulary;
}

// A token id (its rank in the vocabulary).
using Rank = std::uint32_t;
// The rank of a byte string the vocabulary lacks: the largest signed 32-bit value.
inline constexpr Rank kNoRank = 2'147'483'647;

// The embedded cl100k_base vocabulary in the rank-file format: per line the token's bytes in standard base64,
// one space, the rank in decimal; lines separated by one line feed, none after the last.
std::string_view cl100k_base_mergeable_ranks();
// The source of the split pattern (compiled without flags beyond UTF, Unicode classes and "$" meaning only
// the end of the text). A match that went through the group "Assertion" gives its last character back.
extern const std::string_view kCl100kBasePattern;
// The compiled split pattern, compiled on first use.
const platform::regex::Pattern& cl100k_base_regex();
// The five special tokens of cl100k_base, text to id.
const std::vector<std::pair<std::string, Rank>>& cl100k_base_special_tokens();

// Parses a rank file (format above; empty lines are skipped). Raises platform::Failure for a line without
// exactly one space or with a token that is not standard base64, and internal::buildinfo::IntParseError
// ("invalid syntax", "value out of range") for a rank that is not a decimal signed 32-bit integer.
std::vector<std::pair<std::string, Rank>> parse_mergeable_ranks(std::string_view text);

// The index of the smallest value below kNoRank, the first among equal ones; -1 when there is none.
std::ptrdiff_t arg_min(std::span<const Rank> ranks);

// The pieces `text` splits into under the split pattern, in order; together they are the whole text. Text
// that is not UTF-8 is split after replacing each ill-formed sequence by U+FFFD, and the pieces then refer
// to `storage` instead of `text`.
std::vector<std::string_view> regexp_search_all(std::string_view text, std::string& storage);

class Encoding {
 public:
  // Builds the encoder (bytes to rank), the decoder (rank to bytes) and the special-token maps. A byte
  // string listed twice keeps its last rank.
  Encoding(const std::vector<std::pair<std::string, Rank>>& mergeable_ranks,
           const std::vector<std::pair<std::string, Rank>>& special_tokens);
  // The same from a rank file (format above); raises as parse_mergeable_ranks does.
  static Encoding from_rank_file(std::string_view text,
                                 const std::vector<std::pair<std::string, Rank>>& special_tokens);
  // Uses tables generated at build time as they are (they must outlive the encoding); builds only the
  // special-token maps.
  static Encoding from_tables(const tables::Vocabulary& vocabulary,
                              const std::vector<std::pair<std::string, Rank>>& special_tokens);
  ~Encoding();
  Encoding(Encoding&&) noexcept;
  Encoding& operator=(Encoding&&) noexcept;

  // The token ids of `text`, in order. Never fails (but for memory); special-token text is encoded as
  // ordinary text. Texts of several MiB are cut at line starts where the pieces cannot change and encoded on
  // a few threads at once.
  std::vector<std::uint32_t> encode(std::string_view text) const;
  // The number of ids `encode` gives, without keeping them, on at most `threads` threads (0: as many as
  // the text's size and the machine suggest, up to 8).
  std::size_t count(std::string_view text, unsigned threads = 0) const;
  // Appends the ids of one piece (any byte string) to `out`.
  void encode_piece(std::string_view piece, std::vector<Rank>& out) const;
  // The rank of a byte string, or kNoRank.
  Rank lookup(std::string_view bytes) const;
  // The byte-pair step over `piece` starting from one part per byte: the ranks of the resulting parts.
  std::vector<Rank> merge(std::string_view piece) const;

  // The number of mergeable ranks.
  std::size_t size() const;
  // The bytes of a token id; empty for an id the vocabulary lacks.
  std::string_view decode_token(Rank rank) const;
  const std::map<std::string, Rank>& special_tokens_encoder() const;
  const std::map<Rank, std::string>& special_tokens_decoder() const;

  // The bounds (from 0 to the size) of about `parts` chunks of valid UTF-8 `text` that split into the same
  // pieces one by one as the whole text does; fewer when the text has too few places to cut.
  static std::vector<std::size_t> chunk_bounds(std::string_view text, std::size_t parts);

 private:
  void encode_valid(std::string_view text, std::vector<Rank>& ids) const;
  std::size_t count_valid(std::string_view text) const;

  struct Impl;
  explicit Encoding(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A new cl100k_base encoding over the tables generated from the embedded vocabulary at build time, with the
// five special tokens.
Encoding build_cl100k_base();
// The process-wide cl100k_base encoding, made on the first call (thread-safe; it only points at the generated
// tables) and immutable afterwards.
const Encoding& cl100k_base();

}  // namespace internal::tiktoken
