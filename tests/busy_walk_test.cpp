// A tool's work on a large project does not hold the process's other work: while an agent run's
// search_files walks 50,000 files under a .gitignore of many wildcard rules (every entry matched against
// each), a gateway answers /health within 100 ms, and the full-screen chat draws what is typed and takes
// Ctrl-C; while one session of the coding daemon patches a 10 MiB file, another session's call is answered
// within 100 ms. The latency is measured by a thread of the test over plain loopback sockets, request by
// request, for the time the tool works.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/http_answer.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"
#include "support/scoped_env.hpp"
#include "support/scrivel_daemon.hpp"
#include "support/stall_reports.hpp"
#include "support/tmux.hpp"

// The test bodies below are lambda coroutines awaited where they are made (with_fake_server owns them).
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace testsupport::e2e;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 1000;
// Enough that the walk takes seconds even with a fast matcher (30 million matches), so that keys typed and
// requests sent surely come while it runs.
constexpr int kRules = 600;
// What the product promises for an answer of a process that is walking.
constexpr std::int64_t kAnswerBoundMs = 100;
// A key drawn, or Ctrl-C taken, by the chat while it walks: tmux's own capture of the screen included.
constexpr std::int64_t kDrawBoundMs = 1000;

// A git repository (nothing added) of kFolders folders of kFilesPerFolder files each, whose .gitignore holds
// kRules rules of several wildcards that match none of them: the walk answers git's question for every
// entry itself, trying each rule.
void make_heavy_project(const std::string& dir, const std::string& home) {
  RunOptions o;
  o.env["HOME"] = home;
  o.env["GIT_CONFIG_NOSYSTEM"] = "1";
  o.env["CI"] = std::nullopt;
  auto init = testsupport::run({"git", "init", "-q", dir}, o);
  ASSERT_EQ(init.status, 0) << init.err;
  std::string rules;
  for (int r = 0; r < kRules; ++r) rules += "*f*0*0*0*" + std::to_string(r) + "*.tmp\n";
  testsupport::write_file(dir + "/.gitignore", rules);
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = dir + "/d" + std::to_string(d);
    fs::create_directory(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string path = folder + "/f" + std::to_string(100000 + f) + ".txt";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(::write(fd, "x\n", 2), 2);
      ::close(fd);
    }
  }
}

using testsupport::ScopedEnv;

// Hands the suite's stall report folder (when the suite names one) to every process the test starts, for the
// test's length: a walk or a patch that holds a loop for 500 ms fails the suite even when the answers the
// test measures came in time.
std::unique_ptr<ScopedEnv> stalls_to_the_suite() {
  const char* folder = std::getenv(testsupport::kSuiteStallReports);
  if (folder == nullptr) return nullptr;
  return std::make_unique<ScopedEnv>(platform::stall::kReportFolderVariable, folder);
}

// A GET of `target` as a whole request.
std::string get_request(int port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

// A POST of the JSON text `body` to `target` as a whole request.
std::string post_request(int port, const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// One request over a fresh loopback connection; its time to the answer's head, or -1 when it failed or
// took past the hung-run bound.
std::int64_t timed_request(int port, const std::string& request) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::int64_t took = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string got;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      while (::poll(&p, 1, testsupport::kLoadedMachineBoundMs) == 1) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        // One answer is enough: the status line and a complete head.
        if (got.find("\r\n\r\n") != std::string::npos) break;
      }
    }
    if (got.starts_with("HTTP/1.1 ")) {
      took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
  }
  ::close(fd);
  return took;
}

// Sends `request` again and again from a thread of its own, keeping when each started and how long its
// answer took.
class LatencySampler {
 public:
  struct Sample {
    Clock::time_point start;
    std::int64_t ms;
  };
  LatencySampler(int port, std::string request)
      : thread_([this, port, request = std::move(request)] {
          while (!stop_) {
            const auto start = Clock::now();
            const std::int64_t ms = timed_request(port, request);
            {
              std::lock_guard lock(mutex_);
              samples_.push_back({start, ms});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~LatencySampler() { finish(); }
  LatencySampler(const LatencySampler&) = delete;
  LatencySampler& operator=(const LatencySampler&) = delete;
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The samples that started within [from, to].
  std::vector<Sample> between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    std::vector<Sample> out;
    for (const auto& s : samples_)
      if (s.start >= from && s.start <= to) out.push_back(s);
    return out;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// What the samples of a walk say: each answered within the bound, and the walk lasted long enough for
// several of them (else the test measured nothing).
void expect_answered_meanwhile(const std::vector<LatencySampler::Sample>& samples, std::int64_t walk_ms,
                               const std::string& what) {
  std::int64_t worst = 0;
  std::ostringstream all;
  for (const auto& s : samples) {
    worst =
        s.ms < 0 ? std::max<std::int64_t>(worst, testsupport::kLoadedMachineBoundMs) : std::max(worst, s.ms);
    all << s.ms << " ";
  }
  EXPECT_GE(samples.size(), 3U) << what << ": " << samples.size() << " answers during a walk of " << walk_ms
                                << " ms (ms each: " << all.str() << ")";
  EXPECT_LT(worst, kAnswerBoundMs) << what << ": the slowest answer during a walk of " << walk_ms
                                   << " ms took " << worst << " ms (ms each: " << all.str() << ")";
}

// The model's tool call, which walks the whole project.
FakeReply search_everything() {
  return testsupport::tool_call_reply("search_files",
                                      {{"path", "."}, {"regex", "needle"}, {"kind", "regex"}});
}

TEST(BusyWalk, GatewayAnswersHealthWhileARunWalksALargeTree) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << testsupport::kLoopBoundsNeedThePlainBuild;
  TempDir home, cwd;
  make_heavy_project(cwd.path(), home.path());
  if (::testing::Test::HasFatalFailure()) return;
  ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");
  const auto stalls = stalls_to_the_suite();
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    testsupport::write_fake_providers(home.path(), model.url() + "/v1");
    model.push(search_everything());
    model.set_default(testsupport::text_reply("Done."));
    auto gw = co_await platform::run_blocking(
        [&] { return std::make_unique<GatewayProcess>(home.path(), cwd.path()); });
    EXPECT_NE(gw->port(), 0) << gw->read_log();
    if (gw->port() == 0) co_return;
    const std::string bearer = "Authorization: Bearer " + testsupport::gateway_token(home.path());
    LatencySampler sampler(gw->port(), get_request(gw->port(), "/health"));
    auto accepted = co_await testsupport::curl_coded_async(
        gw->url("/v1/agent"), {"-X", "POST", "-H", bearer, "--data-binary",
                               R"({"message":"find it","model":"fake/m","run_id":"walk1"})"});
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    // The first request is answered with the tool call; the second carries the walk's result.
    co_await model.wait_for_requests(1);
    const auto called = Clock::now();
    co_await model.wait_for_requests(2);
    const auto answered = Clock::now();
    sampler.finish();
    const auto walk_ms = std::chrono::duration_cast<std::chrono::milliseconds>(answered - called).count();
    expect_answered_meanwhile(sampler.between(called, answered), walk_ms, "/health of the gateway");
    const std::string& body = model.requests()[1].body;
    EXPECT_NE(body.find("No matches found."), std::string::npos) << body.substr(0, 2000);
  });
}

// The full-screen chat while its tool walks: what is typed shows on the input line before the walk has
// ended, and Ctrl-C ends the chat at once, the walk with it (its result never reaches the model).
TEST(BusyWalk, ChatRedrawsAndTakesCtrlCWhileAToolWalks) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << testsupport::kLoopBoundsNeedThePlainBuild;
  TempDir home, ws;
  make_heavy_project(ws.path(), home.path());
  if (::testing::Test::HasFatalFailure()) return;
  const auto stalls = stalls_to_the_suite();
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                        testsupport::models_config_json("P", model.url() + "/v1"));
    model.push(search_everything());
    model.set_default(testsupport::text_reply("Done."));
    const std::string command =
        "cd " + ws.path() + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY GIT_CONFIG_NOSYSTEM=1 " +
        testsupport::tarnwick_bin() + " tui -m P/m; echo \"exit status $?\"; sleep 60";
    testsupport::TmuxSession tmux(command, home.path(), 100, 30);
    auto wait_for = [&](std::string text) -> Task<bool> {
      co_return co_await platform::run_blocking([&tmux, text] { return tmux.wait_for(text); });
    };
    auto screen = [&]() -> Task<std::string> {
      co_return co_await platform::run_blocking([&tmux] { return tmux.capture(); });
    };
    const bool ready = co_await wait_for("[idle] idle | connected");
    EXPECT_TRUE(ready) << co_await screen();
    if (!ready) co_return;
    co_await platform::run_blocking([&] {
      tmux.type("find the needle");
      tmux.keys({"Enter"});
    });
    // The model's answer calls the tool, which starts to walk at once.
    const bool asked = co_await platform::run_blocking(
        [&model] { return testsupport::wait_until([&model] { return !model.requests().empty(); }); });
    EXPECT_TRUE(asked) << co_await screen();
    if (!asked) co_return;
    // Keys typed one at a time while the tool walks, each timed until the input line shows it.
    const auto walking = Clock::now();
    std::vector<std::int64_t> draws;
    std::string typed;
    while (Clock::now() - walking < std::chrono::milliseconds(1000) && model.requests().size() == 1 &&
           typed.size() < 40) {
      co_await platform::sleep_ms(25);
      typed += 'x';
      const std::int64_t ms = co_await platform::run_blocking([&tmux, typed] {
        const auto start = Clock::now();
        tmux.type("x");
        const auto until = start + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
        while (Clock::now() < until && tmux.capture().find("> " + typed) == std::string::npos)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      });
      draws.push_back(ms);
    }
    std::ostringstream all;
    for (auto ms : draws) all << ms << " ";
    EXPECT_GE(draws.size(), 3U) << all.str();
    EXPECT_NE((co_await screen()).find("search_files"), std::string::npos) << co_await screen();
    EXPECT_LT(*std::max_element(draws.begin(), draws.end()), kDrawBoundMs)
        << "ms to draw each key typed while the tool walks: " << all.str();
    EXPECT_EQ(model.requests().size(), 1U) << "the walk ended while the keys were typed: " << all.str();
    const auto pressed = Clock::now();
    co_await platform::run_blocking([&] { tmux.keys({"C-c"}); });
    EXPECT_TRUE(co_await wait_for("exit status 0")) << co_await screen();
    const auto exit_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed).count();
    EXPECT_LT(exit_ms, kDrawBoundMs) << "Ctrl-C ended the chat only after the walk";
    EXPECT_EQ(model.requests().size(), 1U) << "the walk's result reached the model after Ctrl-C";
  });
}

// The coding daemon while one session's tool patches a 10 MiB file (the replacement or the hunk applied, and
// the diff its answer carries): another session's tool call is answered within the bound meanwhile.
class BusyDaemon : public testsupport::ScrivelDaemon {
 protected:
  BusyDaemon() {
    env_["OPENROUTER_API_KEY"] = "test-key";
    testsupport::report_stalls_to_the_suite(env_);
  }
  void SetUp() override {
    if (testsupport::kAddressSanitizer) GTEST_SKIP() << testsupport::kLoopBoundsNeedThePlainBuild;
    fs::create_directories(home_);
    fs::create_directories(book() + "/docs");
    std::string big;
    big.reserve(11u << 20);
    for (int i = 0; big.size() < (10u << 20); ++i) big += "line " + std::to_string(i) + " of the big file\n";
    testsupport::write_file(book() + "/docs/big.md", big);
    testsupport::write_file(book() + "/docs/small.md", "small\n");
    start_daemon();
  }
  std::string tool_exec(const std::string& session, const std::string& command_id, const std::string& tool,
                        const json::value& arguments) const {
    return json::write(json::object{{"protocol", "scrivel.v1"},
                                    {"session_id", session},
                                    {"book_root", book()},
                                    {"command_id", command_id},
                                    {"tool", tool},
                                    {"arguments", arguments}});
  }
};

TEST_F(BusyDaemon, AnotherSessionIsAnsweredWhileOnePatchesALargeFile) {
  struct Case {
    std::string name;
    json::object arguments;
    std::string written;  // what the file holds afterwards
  };
  const std::vector<Case> cases = {
      {"a text replacement",
       {{"path", "docs/big.md"},
        {"old_string", "line 7 of the big file\n"},
        {"new_string", "line seven of the big file\n"}},
       "line seven of the big file\n"},
      {"a unified diff near the end",
       {{"path", "docs/big.md"},
        {"diff",
         "--- a/docs/big.md\n+++ b/docs/big.md\n@@\n"
         "-line 300000 of the big file\n+line last-but-some of the big file\n"}},
       "line last-but-some of the big file\n"},
  };
  const int port = std::stoi(port_);
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatencySampler sampler(port, post_request(port, "/v1/code/sessions/s2/tool-exec",
                                              tool_exec("s2", "read" + std::to_string(call), "read",
                                                        json::object{{"path", "docs/small.md"}})));
    const auto started = Clock::now();
    const std::string answer =
        post("/v1/code/sessions/s1/tool-exec",
             tool_exec("s1", "patch" + std::to_string(++call), "apply_patch", c.arguments));
    const auto answered = Clock::now();
    sampler.finish();
    ASSERT_EQ(status_of(answer), "202") << answer.substr(0, 2000);
    EXPECT_TRUE(body_of(answer).at("accepted").as_bool()) << answer.substr(0, 2000);
    EXPECT_NE(testsupport::read_file(book() + "/docs/big.md").find(c.written), std::string::npos);
    const auto patch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(answered - started).count();
    expect_answered_meanwhile(sampler.between(started, answered), patch_ms, "session s2's tool call");
  }
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
