// The header map and the method conversions.
#include "internal/httpx/header.hpp"

#include <gtest/gtest.h>

#include "internal/httpx/method.hpp"
#include "internal/httpx/test_harness.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace internal::httpx {
namespace {

using namespace internal::httpx::harness;

TEST(Header, SetKeepsPlaceAndConfigMerges) {
  Header h;
  h.set("A", "1");
  h.set("b", "2");
  h.set("A", "3");
  h.set("a", "4");  // names are case-sensitive
  Header other;
  other.set("b", "5");
  other.set("C", "6");
  h.config(other);
  std::vector<Header::Entry> want = {{"A", "3"}, {"b", "5"}, {"a", "4"}, {"C", "6"}};
  EXPECT_EQ(h.entries(), want);
}

TEST(MethodConversions, ByPositionWithPatchAsCatchAll) {
  for (Method m : methods) EXPECT_EQ(from_async_http(to_http(m)), m);
  EXPECT_EQ(to_string(Method::Options), "OPTIONS");
  std::string sink = "x";
  output(Method::Delete, sink);
  EXPECT_EQ(sink, "xDELETE");
  EXPECT_TRUE(equal(Method::Patch, phttp::Method::Patch));
}

}  // namespace
}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
