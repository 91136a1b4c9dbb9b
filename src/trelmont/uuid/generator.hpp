#pragma once
// Version-4 UUIDs drawn from a source of random 64-bit values. Services build one Generator at start-up from
// a freshly seeded ChaCha8 generator; tests hand it a fixed seed or a CounterSource so identifiers are known.

#include <cstdint>
#include <memory>

#include "trelmont/rand/rand.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace trelmont::uuid {

// Something that gives the next random 64-bit value.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t uint64() = 0;
};

// A ChaCha8 generator as a Source.
class ChaCha8Source final : public Source {
 public:
  explicit ChaCha8Source(rand::ChaCha8 rng) : rng_(rng) {}
  std::uint64_t uint64() override { return rng_.uint64(); }

 private:
  rand::ChaCha8 rng_;
};

// A predictable source for tests: first, first + 1, first + 2, ...
class CounterSource final : public Source {
 public:
  explicit CounterSource(std::uint64_t first = 1) : next_(first) {}
  std::uint64_t uint64() override { return next_++; }

 private:
  std::uint64_t next_;
};

// Holds one source; copies share it (and so draw from one stream).
class Generator {
 public:
  explicit Generator(std::shared_ptr<Source> source) : source_(std::move(source)) {}
  // High half from the first draw, low half from the second; version nibble 4 and the RFC 4122 variant bits
  // are set, the other 122 bits are as drawn.
  Uuid v4();

 private:
  std::shared_ptr<Source> source_;
};

// A Generator over `rng` (the usual call is `generator(rand::chacha8())`).
Generator generator(rand::ChaCha8 rng);

}  // namespace trelmont::uuid
