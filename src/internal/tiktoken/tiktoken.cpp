#include "internal/tiktoken/tiktoken.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "internal/buildinfo/parse_int.hpp"
#include "internal/tiktoken/tables.hpp"
#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/utf.hpp"

namespace internal::tiktoken {

namespace embedded {
extern const std::string_view cl100k_base_tiktoken;
}

const std::string_view kCl100kBasePattern =
    "'(?i:[sdmt]|ll|ve|re)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s+$|"
    "\\s*[\\r\\n]|\\s+(?<Assertion>\\s)|\\s";

namespace {

// Pieces up to this many bytes merge by rescanning all pairs after each merge (no allocation, fastest for
// words); longer ones through a heap, so a long run of one character stays O(n log n); very long ones through
// one queue per rank, which keeps the work per merge small and cache-friendly however long the piece.
constexpr std::size_t kScanMergeLimit = 96;
constexpr std::size_t kHeapMergeLimit = 2048;

// The generated tables hash with little-endian loads; so must this.
static_assert(std::endian::native == std::endian::little, "the rank tables assume a little-endian machine");

std::uint64_t load_partial(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 31;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 29;
  return h;
}

std::uint64_t hash_bytes(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL * (s.size() + 1);
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) h = mix((h ^ load_partial(p, 8)) * 0xbf58476d1ce4e5b9ULL);
  if (n > 0) h = mix((h ^ load_partial(p, n)) * 0xbf58476d1ce4e5b9ULL);
  return mix(h);
}

// Open-addressing map from byte string to rank; the keys live in one arena. Either built here (reserve,
// insert, then seal) or a view of tables generated at build time (scripts/gen-rank-tables.py probes the same
// way with the same hash, so both forms find the same keys).
class RankTable {
 public:
  using Slot = tables::Slot;

  // Sizes the table for `entries` keys of `bytes` bytes in all.
  void reserve(std::size_t entries, std::size_t bytes) {
    std::size_t capacity = 16;
    while (capacity < entries * 2 + 16) capacity <<= 1;
    slot_storage_.assign(capacity, Slot{});
    arena_storage_.reserve(bytes);
    seal();
  }

  // Points the table at its own storage, after the last insert.
  void seal() {
    slots_ = slot_storage_;
    arena_ = arena_storage_;
    mask_ = slots_.empty() ? 0 : slots_.size() - 1;
  }

  // Uses generated tables as they are.
  void view(const tables::Vocabulary& v) {
    slots_ = v.slots;
    arena_ = v.arena;
    mask_ = slots_.size() - 1;
    max_length_ = v.max_length;
    size_ = v.by_rank.size();
  }

  Rank find(std::string_view key) const {
    if (key.empty() || key.size() > max_length_) return kNoRank;
    std::uint64_t h = hash_bytes(key);
    auto tag = static_cast<std::uint16_t>(h >> 48);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.length == 0) return kNoRank;
      if (s.tag == tag && s.length == key.size() &&
          std::memcmp(arena_.data() + s.offset, key.data(), key.size()) == 0)
        return s.rank;
    }
  }

  std::size_t size() const { return size_; }
  std::string_view key_at(std::uint32_t offset, std::uint32_t length) const {
    return arena_.substr(offset, length);
  }

  // Each entry's rank with the place of its bytes, for the decoder.
  template <class F>
  void for_each(F fn) const {
    for (const auto& s : slots_)
      if (s.length != 0) fn(s.rank, s.offset, s.length);
  }

  // Adds `key` (the table must have room: see reserve), or gives an existing key the new rank. Returns the
  // key's place in the arena and whether it is new.
  struct Inserted {
    std::uint32_t offset, length;
    bool added;
  };
  Inserted insert(std::string_view key, Rank rank) {
    std::uint64_t h = hash_bytes(key);
    auto tag = static_cast<std::uint16_t>(h >> 48);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slot_storage_[i];
      if (s.length == 0) {
        auto offset = static_cast<std::uint32_t>(arena_storage_.size());
        s = Slot{offset, rank, static_cast<std::uint16_t>(key.size()), tag};
        arena_storage_.append(key);
        max_length_ = std::max(max_length_, key.size());
        ++size_;
        return {offset, s.length, true};
      }
      if (s.tag == tag && std::string_view(arena_storage_).substr(s.offset, s.length) == key) {
        s.rank = rank;
        return {s.offset, s.length, false};
      }
    }
  }

 private:
  std::span<const Slot> slots_;
  std::string_view arena_;
  std::vector<Slot> slot_storage_;  // empty for generated tables
  std::string arena_storage_;
  std::size_t mask_ = 0;
  std::size_t max_length_ = 0;
  std::size_t size_ = 0;
};

// Decimal digits only, fitting a non-negative signed 32-bit value.
Rank parse_rank(std::string_view text) {
  using buildinfo::IntParseError;
  if (text.empty()) throw IntParseError(std::string(buildinfo::kInvalidSyntax));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw IntParseError(std::string(buildinfo::kInvalidSyntax));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 2'147'483'647) throw IntParseError(std::string(buildinfo::kOutOfRange));
  }
  return static_cast<Rank>(value);
}

// A per-thread cache in front of the rank table for keys of up to 16 bytes (most pieces and pairs), small
// enough to stay in the processor's caches where the table does not. Entries hold the whole key, so a hit is
// exact. Each encoding has its own id; a thread's cache serves one encoding at a time.
struct FrontCache {
  struct Entry {
    std::uint64_t low = 0, high = 0;  // the key's bytes, zero-padded
    std::uint32_t length = 0;         // 0: empty
    Rank rank = 0;
  };
  static constexpr std::size_t kBits = 13;
  std::uint64_t owner = 0;
  std::array<Entry, std::size_t{1} << kBits> entries{};
};

thread_local FrontCache* front_cache = nullptr;
thread_local std::unique_ptr<FrontCache> front_cache_owner;  // frees the cache when the thread ends

FrontCache& front_cache_for(std::uint64_t owner) {
  if (front_cache == nullptr) {
    front_cache_owner = std::make_unique<FrontCache>();
    front_cache = front_cache_owner.get();
  }
  if (front_cache->owner != owner) {
    front_cache->entries.fill(FrontCache::Entry{});
    front_cache->owner = owner;
  }
  return *front_cache;
}

std::atomic<std::uint64_t> next_encoding_id{1};

}  // namespace

struct Encoding::Impl {
  std::uint64_t id = next_encoding_id.fetch_add(1);

  // The rank of `key` through the calling thread's front cache.
  Rank find(std::string_view key) const {
    if (key.size() > 16 || key.empty()) return encoder.find(key);
    std::uint64_t low = 0, high = 0;
    std::memcpy(&low, key.data(), std::min<std::size_t>(key.size(), 8));
    if (key.size() > 8) std::memcpy(&high, key.data() + 8, key.size() - 8);
    FrontCache* cache = front_cache;
    if (cache == nullptr || cache->owner != id) cache = &front_cache_for(id);
    std::uint64_t h = (low * 0x9E3779B97F4A7C15ULL) ^ (high * 0xC2B2AE3D27D4EB4FULL) ^ key.size();
    h ^= h >> 29;
    auto& e = cache->entries[(h * 0xBF58476D1CE4E5B9ULL) >> (64 - FrontCache::kBits)];
    if (e.length == key.size() && e.low == low && e.high == high) return e.rank;
    Rank rank = encoder.find(key);
    e = {low, high, static_cast<std::uint32_t>(key.size()), rank};
    return rank;
  }

  RankTable encoder;
  // Rank to the place of its bytes in the encoder's arena, sorted by rank.
  using Entry = tables::Entry;
  std::span<const Entry> decoder;
  std::vector<Entry> decoder_storage;  // empty for generated tables
  std::map<std::string, Rank> special_encoder;
  std::map<Rank, std::string> special_decoder;
  // The rank of each single byte.
  std::array<Rank, 256> byte_rank{};
  // The byte length of each rank's token (0: no token), when the ranks are dense enough to index by.
  std::span<const std::uint16_t> token_length;
  std::vector<std::uint16_t> token_length_storage;

  Rank pair_rank(std::string_view piece, std::size_t begin, std::size_t end) const {
    return find(piece.substr(begin, end - begin));
  }

  // Building: add every token, then finish.
  bool replaced = false;
  void add(std::string_view bytes, Rank rank) {
    // Empty keys cannot be looked up, and keys beyond 65,535 bytes do not fit a slot; neither occurs in a
    // vocabulary worth the name, so they are left out.
    if (bytes.empty() || bytes.size() > 0xFFFF) return;
    auto inserted = encoder.insert(bytes, rank);
    if (inserted.added)
      decoder_storage.push_back({rank, inserted.offset, inserted.length});
    else
      replaced = true;
  }
  void finish(const std::vector<std::pair<std::string, Rank>>& special_tokens);
  void set_special_tokens(const std::vector<std::pair<std::string, Rank>>& special_tokens);

  void merge_by_scan(std::string_view piece, std::vector<Rank>& out) const;
  void merge_by_heap(std::string_view piece, std::vector<Rank>& out) const;
  void merge_by_buckets(std::string_view piece, std::vector<Rank>& out) const;
  void merge(std::string_view piece, std::vector<Rank>& out) const {
    if (piece.size() <= kScanMergeLimit)
      merge_by_scan(piece, out);
    else if (piece.size() <= kHeapMergeLimit || token_length.empty())
      merge_by_heap(piece, out);
    else
      merge_by_buckets(piece, out);
  }
};

// The merge as the definition states it: after each merge only the two pairs touching the merged part get a
// new rank, and the next merge is the lowest rank over all pairs, leftmost first.
void Encoding::Impl::merge_by_scan(std::string_view piece, std::vector<Rank>& out) const {
  struct Part {
    std::uint32_t start;
    Rank rank;  // the part's own rank
    Rank pair;  // the rank of this part joined with the next one
  };
  std::array<Part, kScanMergeLimit + 1> parts;
  std::size_t n = piece.size();
  for (std::size_t i = 0; i < n; ++i)
    parts[i] = {static_cast<std::uint32_t>(i), byte_rank[static_cast<unsigned char>(piece[i])],
                i + 1 < n ? pair_rank(piece, i, i + 2) : kNoRank};
  parts[n] = {static_cast<std::uint32_t>(n), kNoRank, kNoRank};
  std::size_t count = n + 1;  // parts plus the end marker
  auto rank_after = [&](std::size_t i) {
    return i + 2 < count ? pair_rank(piece, parts[i].start, parts[i + 2].start) : kNoRank;
  };
  for (;;) {
    std::size_t best = count;
    Rank best_rank = kNoRank;
    for (std::size_t i = 0; i + 1 < count; ++i)
      if (parts[i].pair < best_rank) best_rank = parts[best = i].pair;
    if (best == count) break;
    std::copy(parts.begin() + best + 2, parts.begin() + count, parts.begin() + best + 1);
    --count;
    parts[best].rank = best_rank;
    parts[best].pair = rank_after(best);
    if (best > 0) parts[best - 1].pair = rank_after(best - 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) out.push_back(parts[i].rank);
}

// The same merge with the pairs in a min-heap ordered by (rank, position). Parts are a linked list over byte
// positions; a heap entry records the two parts it joins and is skipped when either changed since.
void Encoding::Impl::merge_by_heap(std::string_view piece, std::vector<Rank>& out) const {
  struct Candidate {
    Rank rank;
    std::uint32_t start, middle, end;
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : start > o.start; }
  };
  const auto n = static_cast<std::uint32_t>(piece.size());
  // next[i]: where the part starting at i ends (0 once the part was merged into its left neighbour).
  std::vector<std::uint32_t> next(n + 1), prev(n + 1);
  std::vector<Rank> rank(n);
  std::vector<Candidate> heap;
  heap.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i == 0 ? 0 : i - 1;
    rank[i] = byte_rank[static_cast<unsigned char>(piece[i])];
    if (i + 1 < n) {
      Rank r = pair_rank(piece, i, i + 2);
      if (r != kNoRank) heap.push_back({r, i, i + 1, i + 2});
    }
  }
  prev[n] = n - 1;
  std::greater<Candidate> later;
  std::make_heap(heap.begin(), heap.end(), later);
  auto push = [&](std::uint32_t start, std::uint32_t middle, std::uint32_t end) {
    Rank r = pair_rank(piece, start, end);
    if (r == kNoRank) return;
    heap.push_back({r, start, middle, end});
    std::push_heap(heap.begin(), heap.end(), later);
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Candidate c = heap.back();
    heap.pop_back();
    if (next[c.start] != c.middle || next[c.middle] != c.end) continue;  // a part changed since
    next[c.start] = c.end;
    next[c.middle] = 0;
    prev[c.end] = c.start;
    rank[c.start] = c.rank;
    if (c.start > 0) push(prev[c.start], c.start, c.end);
    if (c.end < n) push(c.start, c.end, next[c.end]);
  }
  for (std::uint32_t i = 0; i < n; i = next[i]) out.push_back(rank[i]);
}

namespace {

// The pairs of one rank waiting to merge, by position: positions that arrive in ascending order are appended
// to `run` (consumed from `head`), the others wait in the min-heap `late`.
struct Bucket {
  std::uint32_t length = 0;  // the byte length of the rank's token
  bool queued = false;       // whether the rank is in the queue of ranks
  std::size_t head = 0;
  std::vector<std::uint32_t> run, late;

  bool empty() const { return head == run.size() && late.empty(); }
  void push(std::uint32_t start) {
    if (head == run.size()) {
      run.clear();
      head = 0;
    }
    if (run.empty() || run.back() <= start) {
      run.push_back(start);
    } else {
      late.push_back(start);
      std::push_heap(late.begin(), late.end(), std::greater<>());
    }
  }
  std::uint32_t pop() {
    if (!late.empty() && (head == run.size() || late.front() < run[head])) {
      std::pop_heap(late.begin(), late.end(), std::greater<>());
      std::uint32_t start = late.back();
      late.pop_back();
      return start;
    }
    std::uint32_t start = run[head++];
    // Drop the consumed front now and then, so the run holds about the pairs still waiting.
    if (head >= 4096 && 2 * head >= run.size()) {
      run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    return start;
  }
};

}  // namespace

// The same merge for very long pieces. A pair is identified by its rank and its start: a rank stands for one
// byte string, so a queued pair is still current exactly when a part starts there and the part after it ends
// at start + the token's length.
void Encoding::Impl::merge_by_buckets(std::string_view piece, std::vector<Rank>& out) const {
  const auto n = static_cast<std::uint32_t>(piece.size());
  // Rank to bucket index; kept per thread across calls and reset after each one.
  thread_local std::vector<std::int32_t> per_thread;
  std::vector<std::int32_t>& bucket_of = per_thread;  // one thread-local look-up, not one per use
  if (bucket_of.size() < token_length.size()) bucket_of.assign(token_length.size(), -1);
  std::vector<Bucket> buckets;
  std::vector<Rank> used;  // the ranks with a bucket, to reset `bucket_of` however this call ends
  struct Reset {
    std::vector<std::int32_t>& bucket_of;
    std::vector<Rank>& used;
    ~Reset() {
      for (Rank r : used) bucket_of[r] = -1;
    }
  } reset{bucket_of, used};
  std::vector<Rank> queued_ranks;  // min-heap of the ranks whose bucket may hold pairs
  // Per byte position, for the part starting there: where it ends (0 once merged into its left neighbour),
  // where the part before it starts, and its rank. Kept together, as each merge touches all three.
  struct Part {
    std::uint32_t next, prev;
    Rank rank;
  };
  std::vector<Part> part(n + 1);
  // Every rank is one byte string, so the rank of a pair depends only on the ranks of its two parts; long
  // pieces repeat the same few pairs (runs of one character), which this small cache then answers.
  struct Known {
    std::uint64_t parts = ~std::uint64_t{0};
    Rank rank = kNoRank;
  };
  std::vector<Known> known(4096);
  auto rank_of_pair = [&](std::uint32_t start, std::uint32_t middle, std::uint32_t end) {
    std::uint64_t parts = std::uint64_t{part[start].rank} << 32 | part[middle].rank;
    Known& k = known[(parts * 0x9E3779B97F4A7C15ULL) >> 52];
    if (k.parts != parts) k = {parts, pair_rank(piece, start, end)};
    return k.rank;
  };
  auto add = [&](std::uint32_t start, std::uint32_t middle, std::uint32_t end) {
    Rank r = rank_of_pair(start, middle, end);
    if (r == kNoRank) return;
    std::int32_t& slot = bucket_of[r];
    if (slot < 0) {
      used.push_back(r);
      slot = static_cast<std::int32_t>(buckets.size());
      buckets.emplace_back().length = token_length[r];
    }
    Bucket& b = buckets[static_cast<std::size_t>(slot)];
    b.push(start);
    if (!b.queued) {
      b.queued = true;
      queued_ranks.push_back(r);
      std::push_heap(queued_ranks.begin(), queued_ranks.end(), std::greater<>());
    }
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    part[i].next = i + 1;
    part[i].prev = i == 0 ? 0 : i - 1;
    part[i].rank = byte_rank[static_cast<unsigned char>(piece[i])];
  }
  part[n].prev = n - 1;
  for (std::uint32_t i = 0; i + 1 < n; ++i) add(i, i + 1, i + 2);
  while (!queued_ranks.empty()) {
    Rank r = queued_ranks.front();
    Bucket& b = buckets[static_cast<std::size_t>(bucket_of[r])];
    if (b.empty()) {
      std::pop_heap(queued_ranks.begin(), queued_ranks.end(), std::greater<>());
      queued_ranks.pop_back();
      b.queued = false;
      continue;
    }
    std::uint32_t start = b.pop();
    std::uint32_t middle = part[start].next;
    std::uint32_t end = start + b.length;
    if (middle == 0 || middle >= n || part[middle].next != end) continue;  // a part changed since
    part[start].next = end;
    part[middle].next = 0;
    part[end].prev = start;
    part[start].rank = r;
    if (start > 0) add(part[start].prev, start, end);
    if (end < n) add(start, end, part[end].next);
  }
  for (std::uint32_t i = 0; i < n; i = part[i].next) out.push_back(part[i].rank);
}

std::string_view cl100k_base_mergeable_ranks() {
  std::string_view text = embedded::cl100k_base_tiktoken;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

const platform::regex::Pattern& cl100k_base_regex() {
  static const auto pattern = [] {
    platform::regex::Options options;
    options.dollar_endonly = true;
    // The pattern is fixed, has no nested repetition and backtracks at most over the rest of one run of white
    // space, so a match costs time linear in its piece. A step limit would only turn a huge run of white
    // space (whose last blank is given back after backtracking over all of it) into a failure, so the
    // limit is as high as the library allows.
    options.match_limit = std::numeric_limits<std::uint32_t>::max();
    options.depth_limit = std::numeric_limits<std::uint32_t>::max();
    options.jit_stack_max = 16 << 20;
    return platform::regex::Pattern::compile(kCl100kBasePattern, options);
  }();
  return *pattern;
}

const std::vector<std::pair<std::string, Rank>>& cl100k_base_special_tokens() {
  static const std::vector<std::pair<std::string, Rank>> tokens = {
      {"<|endoftext|>", 100257},  {"<|fim_prefix|>", 100258},  {"<|fim_middle|>", 100259},
      {"<|fim_suffix|>", 100260}, {"<|endofprompt|>", 100276},
  };
  return tokens;
}

namespace {

constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

// Decodes padded standard base64 into `out`; false for anything else (which the general decoder then judges).
bool decode_padded_base64(std::string_view text, std::string& out) {
  out.clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t n = 0;
    std::size_t last = i + 4 == text.size();
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (last && c == '=' && k >= 4 - padding) {
        n <<= 6;
        continue;
      }
      std::int8_t v = kBase64Values[static_cast<unsigned char>(c)];
      if (v < 0) return false;
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    std::size_t keep = last ? 3 - padding : 3;
    char bytes[3] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    out.append(bytes, keep);
  }
  return true;
}

// Calls fn(bytes, rank) for each line of a rank file; raises the errors parse_mergeable_ranks names.
template <class F>
void for_each_rank(std::string_view text, F fn) {
  std::string bytes;
  std::size_t line_number = 0;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    ++line_number;
    if (line.empty()) continue;
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos)
      throw platform::Failure("rank file line " + std::to_string(line_number) + ": expected two fields");
    std::string_view token = line.substr(0, space);
    if (!decode_padded_base64(token, bytes)) {
      auto decoded = platform::digest::base64_decode(token);
      if (!decoded)
        throw platform::Failure("rank file line " + std::to_string(line_number) + ": invalid base64 token");
      bytes = std::move(*decoded);
    }
    fn(std::string_view(bytes), parse_rank(line.substr(space + 1)));
  }
}

}  // namespace

std::vector<std::pair<std::string, Rank>> parse_mergeable_ranks(std::string_view text) {
  std::vector<std::pair<std::string, Rank>> ranks;
  for_each_rank(text,
                [&](std::string_view bytes, Rank rank) { ranks.emplace_back(std::string(bytes), rank); });
  return ranks;
}

std::ptrdiff_t arg_min(std::span<const Rank> ranks) {
  std::ptrdiff_t best = -1;
  Rank best_rank = kNoRank;
  for (std::size_t i = 0; i < ranks.size(); ++i)
    if (ranks[i] < best_rank) {
      best_rank = ranks[i];
      best = static_cast<std::ptrdiff_t>(i);
    }
  return best;
}

namespace {

// The calling thread's matcher of the split pattern: the pattern is shared, match state is not.
platform::regex::Matcher& piece_matcher() {
  thread_local platform::regex::Matcher matcher(cl100k_base_regex().shared_from_this());
  return matcher;
}

// Calls fn(piece) for each piece of valid UTF-8 `text`, in order.
template <class F>
void for_each_piece(std::string_view text, F fn) {
  using platform::regex::Matcher;
  Matcher& matcher = piece_matcher();
  static const std::size_t assertion = *cl100k_base_regex().group_number("Assertion");
  std::size_t at = 0;
  while (at < text.size()) {
    // Every character starts a match of the pattern, so the match is looked for at `at` first (cheaper than a
    // search), and searched for only should that ever fail.
    if (!matcher.search(text, at, Matcher::Utf::Trusted, true) &&
        !matcher.search(text, at, Matcher::Utf::Trusted)) {
      fn(text.substr(at));
      return;
    }
    std::size_t begin = matcher.begin(), end = matcher.end();
    if (begin > at) fn(text.substr(at, begin - at));
    // The group holds the match's last character: it is given back to the next piece.
    if (matcher.matched(assertion)) end = matcher.begin(assertion);
    if (end <= begin) {
      // The pattern never matches empty text; should it, the next character stands alone so the scan moves
      // on.
      end = begin + 1;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    fn(text.substr(begin, end - begin));
    at = end;
  }
}

// `text` itself when it is valid UTF-8, else its UTF-8 with replacement characters (kept in `storage`).
std::string_view as_utf8(std::string_view text, std::string& storage) {
  if (platform::utf::is_valid(text)) return text;
  storage = platform::utf::decode_lossy(text);
  return storage;
}

}  // namespace

std::vector<std::string_view> regexp_search_all(std::string_view text, std::string& storage) {
  std::vector<std::string_view> pieces;
  for_each_piece(as_utf8(text, storage), [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

void Encoding::Impl::set_special_tokens(const std::vector<std::pair<std::string, Rank>>& special_tokens) {
  for (const auto& [text, token] : special_tokens) {
    special_encoder[text] = token;
    special_decoder[token] = text;
  }
}

// What the build's generator does for the generated tables (scripts/gen-rank-tables.py), for a vocabulary
// read at run time.
void Encoding::Impl::finish(const std::vector<std::pair<std::string, Rank>>& special_tokens) {
  encoder.seal();
  if (replaced) {
    // A byte string listed twice keeps its last rank: the decoder is rebuilt from the table.
    decoder_storage.clear();
    encoder.for_each([&](Rank rank, std::uint32_t offset, std::uint32_t length) {
      decoder_storage.push_back({rank, offset, length});
    });
  }
  auto by_rank = [](const Entry& a, const Entry& b) { return a.rank < b.rank; };
  if (!std::is_sorted(decoder_storage.begin(), decoder_storage.end(), by_rank))
    std::sort(decoder_storage.begin(), decoder_storage.end(), by_rank);
  decoder = decoder_storage;
  set_special_tokens(special_tokens);
  for (int b = 0; b < 256; ++b) {
    char byte = static_cast<char>(b);
    byte_rank[b] = encoder.find(std::string_view(&byte, 1));
  }
  // Dense ranks (as in every published vocabulary) are indexed directly by the merge of long pieces. They
  // must also name one byte string each, and every byte must have a rank, for a pair to be known by the
  // ranks of its parts.
  Rank max_rank = decoder.empty() ? 0 : decoder.back().rank;
  bool unique = std::adjacent_find(decoder.begin(), decoder.end(), [](const Entry& a, const Entry& b) {
                  return a.rank == b.rank;
                }) == decoder.end();
  bool bytes_ranked = std::find(byte_rank.begin(), byte_rank.end(), kNoRank) == byte_rank.end();
  if (!decoder.empty() && unique && bytes_ranked && max_rank < 4 * decoder.size() + 1024) {
    token_length_storage.assign(max_rank + 1, 0);
    for (const auto& e : decoder) token_length_storage[e.rank] = static_cast<std::uint16_t>(e.length);
    token_length = token_length_storage;
  }
}

Encoding::Encoding(const std::vector<std::pair<std::string, Rank>>& mergeable_ranks,
                   const std::vector<std::pair<std::string, Rank>>& special_tokens)
    : impl_(std::make_unique<Impl>()) {
  std::size_t bytes = 0;
  for (const auto& e : mergeable_ranks) bytes += e.first.size();
  impl_->encoder.reserve(mergeable_ranks.size(), bytes);
  for (const auto& [key, rank] : mergeable_ranks) impl_->add(key, rank);
  impl_->finish(special_tokens);
}

Encoding::Encoding(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Encoding::~Encoding() = default;
Encoding::Encoding(Encoding&&) noexcept = default;
Encoding& Encoding::operator=(Encoding&&) noexcept = default;

Rank Encoding::lookup(std::string_view bytes) const { return impl_->encoder.find(bytes); }

void Encoding::encode_piece(std::string_view piece, std::vector<Rank>& out) const {
  if (piece.empty()) return;
  Rank whole = impl_->find(piece);
  if (whole != kNoRank) {
    out.push_back(whole);
    return;
  }
  if (piece.size() == 1) {
    out.push_back(impl_->byte_rank[static_cast<unsigned char>(piece[0])]);
    return;
  }
  impl_->merge(piece, out);
}

std::vector<Rank> Encoding::merge(std::string_view piece) const {
  std::vector<Rank> out;
  if (piece.size() == 1)
    out.push_back(impl_->byte_rank[static_cast<unsigned char>(piece[0])]);
  else if (!piece.empty())
    impl_->merge(piece, out);
  return out;
}

namespace {

// Texts of at least twice this many bytes are split into chunks of at least this size, counted on threads of
// their own.
constexpr std::size_t kParallelChunk = 1u << 20;
constexpr unsigned kMaxThreads = 8;

// Places where valid UTF-8 `text` can be cut into about `parts` chunks without changing its pieces: right
// after a line feed followed by a printable ASCII character. No piece runs across such a place (a line feed
// only ends a piece or is followed by more white space in it), and the pieces before it are the same when the
// text ends there (white space up to a final line feed is one piece either way). Gives the chunk bounds, from
// 0 to the text's size.
std::vector<std::size_t> cut_points(std::string_view text, std::size_t parts) {
  std::vector<std::size_t> cuts{0};
  for (std::size_t i = 1; i < parts; ++i) {
    std::size_t at = std::max(text.size() / parts * i, cuts.back() + 1);
    for (;;) {
      at = text.find('\n', at);
      if (at == std::string_view::npos || at + 1 >= text.size()) break;
      ++at;
      if (text[at] > ' ' && text[at] < 0x7F) break;
    }
    if (at == std::string_view::npos || at >= text.size() || at == cuts.back()) break;
    cuts.push_back(at);
  }
  cuts.push_back(text.size());
  return cuts;
}

// Runs work(chunk index, chunk) for each chunk of `text`: chunk 0 on the calling thread, the others on
// threads of their own (or on the calling thread when no thread can be started). Rethrows the first failure.
template <class F>
void for_each_chunk(std::string_view text, const std::vector<std::size_t>& cuts, F work) {
  std::size_t chunks = cuts.size() - 1;
  std::vector<std::exception_ptr> failures(chunks);
  auto run = [&](std::size_t i) {
    try {  // on a thread, not a coroutine
      work(i, text.substr(cuts[i], cuts[i + 1] - cuts[i]));
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < chunks; ++i) {
    try {
      threads.emplace_back(run, i);
    } catch (const std::system_error&) {
      run(i);
    }
  }
  run(0);
  for (auto& t : threads) t.join();
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
}

std::vector<std::size_t> chunks_for(std::string_view text, unsigned threads = 0) {
  // The processor count is read once: asking the system reads a /sys file every time.
  static const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  if (threads == 0) threads = std::min(kMaxThreads, hardware);
  std::size_t parts = std::min<std::size_t>(threads, text.size() / kParallelChunk);
  if (parts < 2) return {0, text.size()};
  return cut_points(text, parts);
}

}  // namespace

void Encoding::encode_valid(std::string_view text, std::vector<Rank>& ids) const {
  for_each_piece(text, [&](std::string_view piece) { encode_piece(piece, ids); });
}

std::size_t Encoding::count_valid(std::string_view text) const {
  std::size_t total = 0;
  std::vector<Rank> scratch;
  for_each_piece(text, [&](std::string_view piece) {
    if (piece.size() == 1 || impl_->find(piece) != kNoRank) {
      ++total;
      return;
    }
    scratch.clear();
    impl_->merge(piece, scratch);
    total += scratch.size();
  });
  return total;
}

std::vector<std::uint32_t> Encoding::encode(std::string_view text) const {
  std::string storage;
  text = as_utf8(text, storage);
  auto cuts = chunks_for(text);
  std::vector<std::vector<Rank>> parts(cuts.size() - 1);
  for_each_chunk(text, cuts, [&](std::size_t i, std::string_view chunk) {
    parts[i].reserve(chunk.size() / 4 + 1);
    encode_valid(chunk, parts[i]);
  });
  if (parts.size() == 1) return std::move(parts[0]);
  std::vector<Rank> ids;
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  ids.reserve(total);
  for (const auto& p : parts) ids.insert(ids.end(), p.begin(), p.end());
  return ids;
}

std::size_t Encoding::count(std::string_view text, unsigned threads) const {
  std::string storage;
  text = as_utf8(text, storage);
  auto cuts = chunks_for(text, threads);
  std::vector<std::size_t> counts(cuts.size() - 1);
  for_each_chunk(text, cuts, [&](std::size_t i, std::string_view chunk) { counts[i] = count_valid(chunk); });
  std::size_t total = 0;
  for (auto c : counts) total += c;
  return total;
}

std::vector<std::size_t> Encoding::chunk_bounds(std::string_view text, std::size_t parts) {
  return cut_points(text, parts);
}

std::size_t Encoding::size() const { return impl_->encoder.size(); }

std::string_view Encoding::decode_token(Rank rank) const {
  const auto& d = impl_->decoder;
  auto it =
      std::lower_bound(d.begin(), d.end(), rank, [](const Impl::Entry& e, Rank r) { return e.rank < r; });
  if (it == d.end() || it->rank != rank) return {};
  return impl_->encoder.key_at(it->offset, it->length);
}

const std::map<std::string, Rank>& Encoding::special_tokens_encoder() const { return impl_->special_encoder; }
const std::map<Rank, std::string>& Encoding::special_tokens_decoder() const { return impl_->special_decoder; }

Encoding Encoding::from_rank_file(std::string_view text,
                                  const std::vector<std::pair<std::string, Rank>>& special_tokens) {
  // Straight from the text into the table: no list of 100,000 separate strings on the way.
  auto impl = std::make_unique<Impl>();
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  impl->encoder.reserve(lines, text.size() * 3 / 4);
  impl->decoder_storage.reserve(lines);
  for_each_rank(text, [&](std::string_view bytes, Rank rank) { impl->add(bytes, rank); });
  impl->finish(special_tokens);
  return Encoding(std::move(impl));
}

Encoding Encoding::from_tables(const tables::Vocabulary& vocabulary,
                               const std::vector<std::pair<std::string, Rank>>& special_tokens) {
  auto impl = std::make_unique<Impl>();
  impl->encoder.view(vocabulary);
  impl->decoder = vocabulary.by_rank;
  impl->token_length = vocabulary.token_length;
  std::copy(vocabulary.byte_rank.begin(), vocabulary.byte_rank.end(), impl->byte_rank.begin());
  impl->set_special_tokens(special_tokens);
  return Encoding(std::move(impl));
}

Encoding build_cl100k_base() {
  return Encoding::from_tables(tables::cl100k_base, cl100k_base_special_tokens());
}

const Encoding& cl100k_base() {
  // Never destroyed: threads still counting while the process exits must not see it go.
  static const Encoding* const encoding = new Encoding(build_cl100k_base());
  return *encoding;
}

}  // namespace internal::tiktoken
