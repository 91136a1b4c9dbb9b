// Agent runs posted to the built `tarnwick gateway start` at the first moment its port takes a connection,
// while the gateway is still starting: every run the gateway answered 202 is listed by /v1/runs and reaches
// the model, whichever way its client leaves the connection after the answer (a client gone before the
// answer's last chunk once took its accepted run with it: the run was started only after the answer).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/testing.hpp"
#include "platform/json/value.hpp"
#include "support/child.hpp"
#include "support/fake_http.hpp"
#include "support/http_answer.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"

// The lambda coroutines below capture only while the lambda outlives its coroutine: each is awaited in the
// statement that calls it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using platform::Task;
using testsupport::TempDir;

constexpr const char* kToken = "early-run-token";

// How the client leaves its connection: it reads the whole answer and closes; it ends its side as soon as
// its request is sent (a client with nothing more to say) and reads the answer after; or it closes once it
// has read the status and the body's JSON, before the answer's last chunk (a client that wanted the 202).
enum class Leaving { AfterTheAnswer, HalfClosedAtOnce, OnceTheBodyIsRead };

// The first connection the port takes, made as soon as it listens (a refused connect is tried again), with
// the POST of one agent run on it: the status of the answer (0 without one, or when the gateway `pid` ended
// first).
int post_at_the_first_connection(int pid, int port, const std::string& run_id, Leaving leaving) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
  std::unique_ptr<testsupport::RawConnection> connection;
  while (!connection && std::chrono::steady_clock::now() < deadline) {
    try {
      connection = std::make_unique<testsupport::RawConnection>(port, testsupport::kLoadedMachineBoundMs);
    } catch (const std::runtime_error&) {
      if (!testsupport::process_runs(pid)) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!connection) return 0;
  const std::string body = R"({"message":"hi","model":"fake/m","run_id":")" + run_id + R"("})";
  connection->send("POST /v1/agent HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nAuthorization: Bearer " + kToken +
                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
  if (leaving == Leaving::HalfClosedAtOnce) connection->shutdown_write();
  // The answer is read to its end (its last chunk), then the connection closes with the connection.
  std::string answer;
  while (!answer.ends_with("\r\n0\r\n\r\n") &&
         !(leaving == Leaving::OnceTheBodyIsRead && answer.find("\"accepted\"") != std::string::npos)) {
    std::string piece = connection->read_some();
    if (piece.empty()) break;
    answer += piece;
  }
  if (!answer.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(answer.c_str() + 9);
}

struct Round {
  TempDir home, cwd;
  int port = testsupport::free_port();
  std::unique_ptr<testsupport::Child> gateway;

  explicit Round(const std::string& model_url) {
    testsupport::write_fake_providers(home.path(), model_url + "/v1");
    testsupport::write_file(home.file(".ostrane/products/tarnwick/tarnwick.json"),
                            std::string(R"({"gateway":{"auth":{"token":")") + kToken + R"("}}})");
  }
  void start() {
    gateway = std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::tarnwick_bin(), "gateway", "start", "--port",
                                 std::to_string(port), "--home", home.path(), "--cwd", cwd.path()},
        testsupport::EnvChanges{
            {"HOME", home.path()}, {"CI", std::nullopt}, {"TARNWICK_GATEWAY_TOKEN", std::nullopt}},
        cwd.path(), home.file("gateway.log"));
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// A run the gateway accepted is a run it makes: the runs posted the moment a starting gateway's port takes
// connections are all listed and all reach the model. Several rounds, each a new gateway with runs posted
// at once on connections of their own, so that a start-up race has its chances.
TEST(GatewayEarlyRun, EveryRunAcceptedWhileTheGatewayStartsRuns) {
  constexpr int kRounds = 8;
  constexpr int kRunsARound = 4;
  support::with_fake_server([&](testsupport::FakeHttpServer& model) -> Task<void> {
    model.set_default(agent::testing::text_reply({"done"}));
    for (const Leaving leaving :
         {Leaving::AfterTheAnswer, Leaving::HalfClosedAtOnce, Leaving::OnceTheBodyIsRead}) {
      const char* const how = leaving == Leaving::AfterTheAnswer     ? "after the answer"
                              : leaving == Leaving::HalfClosedAtOnce ? "half-closed at once"
                                                                     : "once the body is read";
      for (int round = 0; round < kRounds; ++round) {
        Round r(model.url());
        const std::size_t asked_before = model.requests().size();
        std::vector<std::string> ids;
        for (int i = 0; i < kRunsARound; ++i)
          ids.push_back("early-" + std::to_string(round) + "-" + std::to_string(i));
        // The posts wait for the port on workers of their own while the gateway starts.
        r.start();
        platform::TaskGroup posts;
        std::vector<int> statuses(ids.size(), 0);
        for (std::size_t i = 0; i < ids.size(); ++i)
          posts.spawn([](int pid, int port, std::string id, Leaving how_left, int& status) -> Task<void> {
            status = co_await platform::run_blocking(
                [&] { return post_at_the_first_connection(pid, port, id, how_left); });
          }(r.gateway->pid(), r.port, ids[i], leaving, statuses[i]));
        co_await posts.wait();
        int accepted = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
          EXPECT_EQ(statuses[i], 202) << how << ", round " << round << ", " << ids[i];
          if (statuses[i] != 202) continue;
          ++accepted;
          // The run is known, and it ends completed: its model call was made.
          std::string status;
          const auto deadline = std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
          while (status != "completed" && status != "failed" && std::chrono::steady_clock::now() < deadline) {
            auto run = co_await testsupport::curl_coded_async(
                r.url("/v1/runs/" + ids[i]), {"-H", std::string("Authorization: Bearer ") + kToken});
            status = run.status == 200 ? std::string(run.doc().at("status").as_string()) : "";
            if (status.empty() || status == "running") co_await platform::sleep_ms(20);
          }
          EXPECT_EQ(status, "completed") << how << ", round " << round << ", " << ids[i];
          if (status.empty()) co_return;  // a run lost: the rounds after it would wait for theirs as long
        }
        EXPECT_EQ(model.requests().size() - asked_before, static_cast<std::size_t>(accepted))
            << how << ", round " << round;
      }
    }
  });
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
