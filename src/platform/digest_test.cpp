/*
 * Checks digests, HMAC and both base64 alphabets against fixed vectors; raw digests pass through
 * hex so that they compare as readable text.
 */
#include "platform/digest.hpp"

#include <gtest/gtest.h>

namespace platform::digest {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Base64, Rfc4648VectorsBothWays) {
  struct Case {
    std::string plain, std;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.std);
    EXPECT_EQ(base64_decode(c.std), c.plain);
    // "Zg==" is cut at index 2 to "Zg"; "Zm9v" has no "=", so find gives npos and substr keeps it
    // whole.
    std::string unpadded = c.std.substr(0, c.std.find('='));
    EXPECT_EQ(base64url_encode(c.plain), unpadded);
    EXPECT_EQ(base64url_decode(unpadded), c.plain);
    EXPECT_EQ(base64_decode(unpadded), c.plain);
  }
}

TEST(Base64, AlphabetsAndMalformedInput) {
  // These 24 bits split into the sextets 62, 63, 63, 62, the two values on which the alphabets
  // differ.
  std::string bytes("\xfb\xff\xfe", 3);
  EXPECT_EQ(base64_encode(bytes), "+//+");
  EXPECT_EQ(base64url_encode(bytes), "-__-");
  EXPECT_EQ(base64url_encode("f", true), "Zg==");
  // In order: the other alphabet, incomplete padding, a lone character (6 bits cannot fill a
  // byte), whitespace, padding after a full group, and data after padding.
  for (std::string_view bad : {"-__-", "Zg=", "Z", "Zm 9v", "Zm9v====", "Zg==Zg=="})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  EXPECT_FALSE(base64url_decode("+//+").has_value());
}

}  // namespace
}  // namespace platform::digest
