// Reason phrases and status classes.
#include "internal/httpx/reason.hpp"

#include <gtest/gtest.h>

#include "internal/httpx/status/status.hpp"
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

TEST(Reason, RegisteredAndComposedPhrases) {
  struct Case {
    int code;
    const char* phrase;
  } cases[] = {{200, "OK"},
               {404, "Not Found"},
               {418, "I'm a teapot"},
               {413, "Payload Too Large"},
               {511, "Network Authentication Required"},
               {103, "Early Hints"},
               {306, "Redirection 306"},
               {509, "Server Error 509"},
               {299, "Successful 299"},
               {99, "Invalid 99"},
               {-1, "Invalid -1"},
               {600, "Invalid 600"},
               {150, "Informational 150"},
               {499, "Client Error 499"}};
  for (const auto& c : cases) EXPECT_EQ(reason(c.code), c.phrase) << c.code;
}

TEST(Status, Classify) {
  using status::StatusClass;
  EXPECT_EQ(status::classify(99), StatusClass::Invalid);
  EXPECT_EQ(status::classify(100), StatusClass::Informational);
  EXPECT_EQ(status::classify(204), StatusClass::Successful);
  EXPECT_EQ(status::classify(308), StatusClass::Redirection);
  EXPECT_EQ(status::classify(451), StatusClass::ClientError);
  EXPECT_EQ(status::classify(599), StatusClass::ServerError);
  EXPECT_EQ(status::classify(600), StatusClass::Invalid);
  EXPECT_EQ(status::classify(-5), StatusClass::Invalid);
}

}  // namespace
}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
