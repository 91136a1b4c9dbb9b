#include "trelmont/c/pointer.hpp"

#include <gtest/gtest.h>

namespace c = trelmont::c;

namespace {

TEST(Pointer, NullEqualityAndIdentity) {
  EXPECT_TRUE(c::Pointer<char>::null().is_null());
  auto p = c::malloc(16);
  ASSERT_TRUE(p.not_null());
  EXPECT_TRUE(p == p.as<std::uint32_t>().as<char>());
  EXPECT_FALSE(p == c::Pointer<char>::null());
  c::free(p);
}

TEST(Pointer, LoadStoreAtIndexAndSignedByte) {
  auto p = c::malloc(32);
  auto words = p.as<std::int64_t>();
  words.store(1, -2);
  EXPECT_EQ(words.load(1), -2);
  auto u16 = p.as<std::uint16_t>();
  u16.store(0, 0xFFFF);
  // The byte load extends the sign.
  EXPECT_EQ(c::op_get(p, 0), -1);
  EXPECT_EQ(c::Byte::load(p, 0) & 0xFF, 0xFF);
  p.store(2, 'a');
  p.store(3, 0);
  EXPECT_EQ(c::strlen(c::Pointer<char>(p.get() + 2)), 1u);
  EXPECT_EQ(c::copy_cstring(p.get() + 2), "a");
  c::c_free(p);
}

}  // namespace
