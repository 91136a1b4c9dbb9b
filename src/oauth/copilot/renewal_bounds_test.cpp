// A Copilot token renewal is bounded: a token endpoint that hangs or drips fails the renewal in seconds.
#include <gtest/gtest.h>

#include <chrono>

#include "oauth/copilot/credentials.hpp"
#include "support/fake_http.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

struct Outcome {
  std::string text;
  std::int64_t ms = 0;
};

Outcome renew_against(const FakeReply& reply, std::int64_t deadline_ms) {
  Outcome out;
  support::TempHome home;
  auto& settings = oauth::copilot::settings();
  const auto saved = settings;
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    settings.github_api_base = s.url();
    settings.renewal_deadline_ms = deadline_ms;
    s.set_default(reply);
    // An expired token: resolution renews it first.
    co_await oauth::copilot::save_credentials({"gh", "old", 1});
    auto started = std::chrono::steady_clock::now();
    try {
      co_await oauth::copilot::get_valid_credentials();
      out.text = "<renewed>";
    } catch (const oauth::copilot::CopilotOAuthError& e) {
      out.text = e.message();
    } catch (const std::exception& e) {
      out.text = platform::error_text(e);
    }
    out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                 .count();
  });
  settings = saved;
  return out;
}

TEST(CopilotRenewal, AHangingEndpointFailsWithinTheWaitBound) {
  testing::internal::CaptureStdout();
  // A renewal deadline of twice a hung run's bound: only a renewal the wait bound did not end comes near it.
  auto out = renew_against(FakeReply::hang(), 2 * std::int64_t{testsupport::kLoadedMachineBoundMs});
  testing::internal::GetCapturedStdout();
  EXPECT_NE(out.text, "<renewed>");
  EXPECT_LT(out.ms, oauth::copilot::kRenewalWaitMs + testsupport::kLoadedMachineBoundMs) << out.text;
}

TEST(CopilotRenewal, ADrippingEndpointFailsAtTheRenewalDeadline) {
  constexpr std::int64_t kDeadlineMs = 1500;
  testing::internal::CaptureStdout();
  auto out = renew_against(
      FakeReply::sse(support::pieces(R"({"token":"new","expires_at":4102444800})", 1), 200), kDeadlineMs);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.text, "Failed to refresh Copilot token: no answer within 1500ms");
  EXPECT_GE(out.ms, kDeadlineMs - 100);
  EXPECT_LT(out.ms, kDeadlineMs + testsupport::kLoadedMachineBoundMs);
}

TEST(CopilotRenewal, APromptEndpointStillRenews) {
  testing::internal::CaptureStdout();
  auto out = renew_against(
      FakeReply::json(200, platform::json::parse(R"({"token":"new","expires_at":4102444800})")), 1500);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.text, "<renewed>");
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
