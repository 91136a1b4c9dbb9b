// Session listings asked at once share what is made: a daemon serving on loopback, its first listing held
// by the test, many asks for one book arriving meanwhile, the health route answered while it is held.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/http/client.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/daemon_fixture.hpp"
#include "scrivel/session/listing.hpp"
#include "scrivel/session/store.hpp"
#include "support/loop_wait.hpp"
#include "support/run.hpp"

// Lambda coroutines here are awaited in the statement that calls them, or own what they use.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace fs = std::filesystem;
using namespace scrivel;

namespace {

struct Answer {
  int status = 0;
  std::string body;
};

platform::Task<void> ask(std::string url, std::string path, Answer& out) {
  platform::http::Client client(url);
  auto response = co_await client.get(path);
  out.status = response.status();
  out.body = co_await response.text();
}

class ScrivelListingFlights : public testkit::DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    if (HasFatalFailure()) return;
    for (auto name : {"a", "b", "c"}) {
      fs::create_directories(sessions_root(book_) + "/" + name);
      testsupport::write_file(
          sessions_root(book_) + "/" + name + "/session.json",
          std::string(R"({"session_id":")") + name + R"(","first_user_prompt":"Hi )" + name + R"("})");
    }
  }
};

TEST_F(ScrivelListingFlights, AsksAtOnceShareOneListingWhileHealthIsAnswered) {
  struct Case {
    std::string format;
  };
  const Case cases[] = {{""}, {"json"}, {"listing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("format " + c.format);
    constexpr int kAsks = 12;
    int made = 0;
    bool held = true;
    platform::Event released;
    daemon_->before_session_listing = [&](std::string) -> platform::Task<void> {
      if (++made == 1)
        while (held) co_await released.wait();
    };
    const std::string url = "http://127.0.0.1:" + std::to_string(daemon_->port);
    const std::string path =
        "/v1/code/sessions?book_root=" + book_ + (c.format.empty() ? "" : "&format=" + c.format);
    std::vector<Answer> answers(kAsks);
    Answer health, later;
    bool health_while_held = false;
    platform::block_on([&]() -> platform::Task<void> {
      platform::TaskGroup server;
      server.spawn([](Daemon& d) -> platform::Task<void> { co_await d.serve(); }(*daemon_));
      platform::TaskGroup asks;
      for (auto& answer : answers) asks.spawn(ask(url, path, answer));
      // Every ask waits: the first for the listing held, the others for the one made after it.
      EXPECT_TRUE(co_await testsupport::loop_wait_until([&] {
        return made >= 1 && session_listing_asks_waiting(*daemon_, book_, "active", c.format) == kAsks;
      }));
      co_await ask(url, "/v1/health", health);
      health_while_held = held;
      held = false;
      released.notify_all();
      co_await asks.wait();
      // An ask after those is answered by a listing of its own.
      co_await ask(url, path, later);
      server.cancel();
      co_await server.wait();
    }());
    EXPECT_EQ(health.status, 200);
    EXPECT_TRUE(health_while_held);
    EXPECT_EQ(made, 3);
    for (const auto& answer : answers) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(answer.body, answers.front().body);
    }
    EXPECT_NE(answers.front().body.find("Hi b"), std::string::npos) << answers.front().body;
    EXPECT_EQ(later.body, answers.front().body);
    EXPECT_EQ(session_listing_asks_waiting(*daemon_, book_, "active", c.format), 0u);
  }
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
