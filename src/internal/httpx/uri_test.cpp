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

}  // namespace
}  // namespace internal::httpx
