/*
 * Compares the generator with a known key stream, checks that equal seeds give equal output across
 * block boundaries, and probes the size limits of the entropy request.
 */
#include "trelmont/rand/rand.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace trelmont::rand {
namespace {

std::string hex_stream(ChaCha8& g, int words64) {
  std::string out;
  // Room for two hex digits and the terminating null.
  char buf[3];
  for (int i = 0; i < words64; ++i) {
    std::uint64_t v = g.uint64();
    for (int b = 0; b < 8; ++b) {
      // Takes the lowest byte first, which restores the stream's byte order from the little-endian
      // value.
      std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>((v >> (8 * b)) & 0xff));
      out += buf;
    }
  }
  return out;
}

TEST(ChaCha8, MatchesReferenceKeyStream) {
  // The published 8-round key stream for an all-zero 256-bit key and an all-zero nonce.
  ChaCha8 g(Seed{});
  // Eight values of 8 bytes cover exactly one 64-byte block.
  EXPECT_EQ(hex_stream(g, 8),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
            "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");
}

TEST(ChaCha8, SameSeedSameStreamAcrossBlocks) {
  Seed seed{};
  seed[0] = 1;
  ChaCha8 a(seed), b(seed), other(Seed{});
  // 100 values take 800 bytes, so the block is refilled and the counter advances.
  for (int i = 0; i < 100; ++i) {  // crosses several 64-byte blocks
    auto v = a.uint64();
    EXPECT_EQ(v, b.uint64());
    EXPECT_NE(v, other.uint64());
  }
}

TEST(RandBytes, CountsAndLimit) {
  EXPECT_TRUE(bytes(0).empty());
  EXPECT_TRUE(bytes(-5).empty());
  EXPECT_EQ(bytes(32).size(), 32u);
  EXPECT_EQ(bytes(256).size(), 256u);
  try {
    bytes(300);
    ADD_FAILURE() << "300 bytes in one request should fail";
  } catch (const EntropyError& e) {
    // getentropy reports EIO for requests above 256 bytes, and the error must carry that number.
    EXPECT_EQ(e.code(), EIO);
  }
}

TEST(RandBytes, SeededGeneratorsAreIndependent) {
  auto a = chacha8();
  auto b = chacha8();
  // Two independent 64-bit values could match by chance, but only about once in 2^64 runs.
  EXPECT_NE(a.uint64(), b.uint64());
}

}  // namespace
}  // namespace trelmont::rand
