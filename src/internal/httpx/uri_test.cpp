// The URL splitter of the transports and logins.
#include "internal/httpx/uri.hpp"

#include <gtest/gtest.h>

namespace internal::httpx {
namespace {

TEST(Uri, Parse) {
  auto u = Uri::parse("https://h:8443");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.authority, "h:8443");
  EXPECT_EQ(u.path, "/");
  EXPECT_EQ(Uri::parse("http://h/v1//chat?x=1#f").path, "/v1//chat?x=1#f");
  EXPECT_THROW(Uri::parse("h/v1"), InvalidUri);
}

// Unreserved bytes stay; every other byte, UTF-8 ones included, is %XX in upper-case hex; a space is "+"
// only in the form encoding.
TEST(Uri, PercentEncode) {
  struct Case {
    std::string_view text;
    bool space_as_plus;
    std::string_view encoded;
  } cases[] = {
      {"aZ09-._~", false, "aZ09-._~"},
      {"a b/c?d=e&f", false, "a%20b%2Fc%3Fd%3De%26f"},
      {"a b/c?d=e&f", true, "a+b%2Fc%3Fd%3De%26f"},
      {"\xC3\xA9+%", true, "%C3%A9%2B%25"},
      {std::string_view("\0\x7F", 2), false, "%00%7F"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.space_as_plus), c.encoded) << c.text;
}

}  // namespace
}  // namespace internal::httpx
