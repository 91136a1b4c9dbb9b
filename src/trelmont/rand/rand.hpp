#pragma once
// Random bytes from the operating system's entropy source, and the seeded ChaCha8 generator that services
// draw their identifiers from. A generator is a value its owner keeps; tests build one from a fixed seed.

#include <array>
#include <cstdint>
#include <vector>

#include "trelmont/errno/errno.hpp"

namespace trelmont::rand {

// The error raised when the entropy source fails; it carries the operating system's error number (code()).
using EntropyError = trelmont::errno_::Errno;

using Seed = std::array<std::uint8_t, 32>;

// A pseudo-random generator running the ChaCha stream cipher with 8 rounds: the 32-byte seed is the key, the
// nonce is zero and a 64-bit block counter starts at 0; output is the key stream read as little-endian words.
class ChaCha8 {
 public:
  explicit ChaCha8(const Seed& seed);
  // The next 8 bytes of the stream as a little-endian value.
  std::uint64_t uint64();
  // The next 4 bytes of the stream as a little-endian value.
  std::uint32_t uint32();

 private:
  void refill();

  std::array<std::uint32_t, 16> input_{};
  std::array<std::uint32_t, 16> block_{};
  std::size_t next_word_ = 16;
};

// `n` bytes from one request to the entropy source (getentropy, which serves at most 256 bytes a request, so
// larger counts fail). A negative count gives no bytes. Raises EntropyError.
std::vector<std::uint8_t> bytes(std::int64_t n);

// A generator seeded with 32 fresh bytes of the entropy source; every call gives an independent generator.
// Raises EntropyError.
ChaCha8 chacha8();

}  // namespace trelmont::rand
