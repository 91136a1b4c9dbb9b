#include "tools/web/get.hpp"

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "support/fake_http.hpp"
#include "tools/web/settings.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace tools::web {
namespace {

using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

struct SavedSettings {
  Settings saved = settings();
  ~SavedSettings() { settings() = saved; }
};

// A resolver stand-in that answers `answers[i]` to its i-th call (the last one for every later call) and
// counts its calls, like a name server that changes its answer between two lookups.
struct Rebinding {
  std::vector<std::vector<std::string>> answers;
  int calls = 0;
  Resolver resolver() {
    return [this](std::string) -> Task<std::vector<std::string>> {
      auto i = std::min<std::size_t>(static_cast<std::size_t>(calls++), answers.size() - 1);
      co_return answers[i];
    };
  }
};

// The text of the failure of a GET, or "" when it succeeds.
Task<std::string> failure_of(std::string base) {
  try {
    (void)co_await get_public(std::move(base), "/", {}, "HTTP ");
  } catch (const std::exception& e) {
    co_return platform::error_text(e);
  }
  co_return "";
}

TEST(WebGet, ConnectsToTheAddressItCheckedWithTheOriginalHost) {
  SavedSettings keep;
  settings().allow_internal_addresses = true;  // the stand-in's answers are loopback addresses
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer s;  // listens on 127.0.0.1 only: a second lookup's 127.0.0.2 would be refused
    s.push_for("/page", FakeReply::text(200, "hello"));
    Rebinding dns{{{"127.0.0.1"}, {"127.0.0.2"}}};
    settings().resolve = dns.resolver();
    std::string host = "rebind.test:" + std::to_string(s.port());
    auto answer = co_await get_public("http://" + host, "/page", {{"Connection", "close"}}, "HTTP ");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "hello");
    EXPECT_EQ(dns.calls, 1);
    EXPECT_EQ(s.requests().size(), 1u);
    if (!s.requests().empty()) EXPECT_EQ(s.requests()[0].header("Host").value_or(""), host);
    co_await s.stop();
  }());
}

TEST(WebGet, RefusesWhenAnyAddressIsInternal) {
  SavedSettings keep;
  settings().allow_internal_addresses = false;
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer s;
    std::string port = std::to_string(s.port());
    struct Case {
      std::vector<std::string> answer;
      std::string internal;
    } cases[] = {
        {{"93.184.216.34", "127.0.0.1"}, "127.0.0.1"},
        {{"::ffff:127.0.0.1"}, "::ffff:127.0.0.1"},
        {{"2606:2800:220:1::", "10.1.2.3"}, "10.1.2.3"},
        {{"169.254.169.254"}, "169.254.169.254"},
    };
    for (const auto& c : cases) {
      Rebinding dns{{c.answer}};
      settings().resolve = dns.resolver();
      EXPECT_EQ(co_await failure_of("http://public.test:" + port),
                "Failure(public.test resolves to an internal address (" + c.internal +
                    "); web tools only reach public hosts)");
    }
    EXPECT_TRUE(s.requests().empty());
    co_await s.stop();
  }());
}

// URLs whose authority a hand-written splitter reads differently from the client's parser: each is judged
// by the host the client would connect to, or refused as no URL at all.
TEST(WebGet, JudgesTheHostTheClientParses) {
  SavedSettings keep;
  settings().allow_internal_addresses = false;
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer s;
    std::string port = std::to_string(s.port());
    for (const std::string& base :
         {"http://127.0.0.1:" + port + "#@8.8.8.8", "http://127.0.0.1:" + port + "?@8.8.8.8",
          "http://8.8.8.8@127.0.0.1:" + port, "http://[::1]:" + port + "#@8.8.8.8"}) {
      std::string failure = co_await failure_of(base);
      EXPECT_TRUE(failure.find("resolves to an internal address") != std::string::npos ||
                  failure.rfind("invalid URL: ", 0) == 0)
          << base << ": " << failure;
    }
    EXPECT_TRUE(s.requests().empty());
    co_await s.stop();
  }());
}

}  // namespace
}  // namespace tools::web
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
