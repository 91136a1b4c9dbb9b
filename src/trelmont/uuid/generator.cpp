/*
 * Makes version-4 identifiers from two successive draws, so the order of the two calls decides
 * which half each value fills.
 */
#include "trelmont/uuid/generator.hpp"

namespace trelmont::uuid {

Uuid Generator::v4() {
  std::uint64_t hi = source_->uint64();
  std::uint64_t lo = source_->uint64();
  hi = (hi & ~std::uint64_t{0xf000}) | 0x4000;
  lo = (lo & ~(std::uint64_t{3} << 62)) | (std::uint64_t{2} << 62);
  return Uuid{hi, lo};
}

Generator generator(rand::ChaCha8 rng) { return Generator(std::make_shared<ChaCha8Source>(rng)); }

}  // namespace trelmont::uuid
