/*
 * Draws random bytes from the system's entropy source and expands a 32-byte seed into a ChaCha8
 * key stream. chacha8 links the two: it asks bytes for a fresh seed and builds a generator from
 * it. The generator makes 16 words at a time in refill and hands them out in order, so uint32 and
 * uint64 calls share one position in the stream.
 */
#include "trelmont/rand/rand.hpp"

#include <unistd.h>

#include <cerrno>

namespace trelmont::rand {

namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

// Assembles the value byte by byte, so the result does not depend on the host's byte order or on
// alignment.
std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

[[noreturn]] void raise_entropy_error(int code) { throw EntropyError(code); }

}  // namespace

ChaCha8::ChaCha8(const Seed& seed) {
  // "expand 32-byte k"
  input_[0] = 0x61707865;
  input_[1] = 0x3320646e;
  input_[2] = 0x79622d32;
  input_[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i)
    input_[4 + i] = load_le32(seed.data() + std::size_t{4} * static_cast<std::size_t>(i));
  // Words 12-13: block counter; 14-15: nonce (zero).
}

void ChaCha8::refill() {
  block_ = input_;
  // Each pass does two rounds, first the columns and then the diagonals, so four passes make eight
  // rounds.
  for (int round = 0; round < 8; round += 2) {
    quarter_round(block_, 0, 4, 8, 12);
    quarter_round(block_, 1, 5, 9, 13);
    quarter_round(block_, 2, 6, 10, 14);
    quarter_round(block_, 3, 7, 11, 15);
    quarter_round(block_, 0, 5, 10, 15);
    quarter_round(block_, 1, 6, 11, 12);
    quarter_round(block_, 2, 7, 8, 13);
    quarter_round(block_, 3, 4, 9, 14);
  }
  // Adding the input back keeps the rounds from being run in reverse to recover the key.
  for (std::size_t i = 0; i < 16; ++i) block_[i] += input_[i];
  // Carries into the high counter word when the low one wraps to 0.
  if (++input_[12] == 0) ++input_[13];
  next_word_ = 0;
}

std::uint32_t ChaCha8::uint32() {
  // The position starts at 16, so the first call fills the block.
  if (next_word_ == 16) refill();
  return block_[next_word_++];
}

std::uint64_t ChaCha8::uint64() {
  // Separate statements fix the order: the first word drawn is the low half.
  std::uint64_t low = uint32();
  std::uint64_t high = uint32();
  return low | high << 32;
}

std::vector<std::uint8_t> bytes(std::int64_t n) {
  if (n <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  if (getentropy(out.data(), out.size()) != 0) raise_entropy_error(errno);
  return out;
}

ChaCha8 chacha8() {
  auto seed_bytes = bytes(32);
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = seed_bytes[i];
  return ChaCha8(seed);
}

}  // namespace trelmont::rand
