// A tool's work on a large project does not hold the process's other work: while an agent run's
// search_files walks 50,000 files under a .gitignore of many wildcard rules (every entry matched against
// each), a gateway answers /health, and the full-screen chat draws what is typed and takes Ctrl-C; while one
// session of the coding daemon patches a 10 MiB file, another session's call is answered. The tests assert
// the order: the answer came while the work still ran (the walk's result had not reached the model; the
// patch's call was held by the test). How fast each answer came is measured by bench/busy_latency_bench.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>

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
constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 1000;
// Enough that the walk takes seconds even with a fast matcher (30 million matches): a request sent, or a key
// typed, as the walk starts is answered long before it ends when the process's loop is free, on a loaded
// machine too (the walk slows with it). When the walk holds the loop, the answer comes only after the walk's
// result has reached the model. The address sanitizer matches about thirty times slower: a tenth of the
// rules still takes seconds there.
constexpr int kRules = testsupport::kAddressSanitizer ? 60 : 600;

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
// test waits for came during the work.
std::unique_ptr<ScopedEnv> stalls_to_the_suite() {
  const char* folder = std::getenv(testsupport::kSuiteStallReports);
  if (folder == nullptr) return nullptr;
  return std::make_unique<ScopedEnv>(platform::stall::kReportFolderVariable, folder);
}

// The head of the answer to one GET of /health over a fresh loopback connection (empty when none came
// within the hung-run bound).
std::string health_head(int port) {
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    for (;;) {
      const int ready = ::poll(&p, 1, testsupport::kLoadedMachineBoundMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (got.find("\r\n\r\n") != std::string::npos) break;
    }
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n\r\n"));
}

// The model's tool call, which walks the whole project.
FakeReply search_everything() {
  return testsupport::tool_call_reply("search_files",
                                      {{"path", "."}, {"regex", "needle"}, {"kind", "regex"}});
}

TEST(BusyWalk, GatewayAnswersHealthWhileARunWalksALargeTree) {
  const testsupport::RunTheWatchedProgram watched;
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
    auto accepted = co_await testsupport::curl_coded_async(
        gw->url("/v1/agent"), {"-X", "POST", "-H", bearer, "--data-binary",
                               R"({"message":"find it","model":"fake/m","run_id":"walk1"})"});
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    // The first request is answered with the tool call; the second carries the walk's result.
    co_await model.wait_for_requests(1);
    const int port = gw->port();
    const std::string head = co_await platform::run_blocking([port] { return health_head(port); });
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_EQ(model.requests().size(), 1U) << "/health was answered only after the walk";
    co_await model.wait_for_requests(2);
    const std::string& body = model.requests()[1].body;
    EXPECT_NE(body.find("No matches found."), std::string::npos) << body.substr(0, 2000);
  });
}

// The full-screen chat while its tool walks: each key typed shows on the input line while the walk still
// runs, and Ctrl-C pressed while it runs ends the chat, the walk with it (its result never reaches the
// model).
TEST(BusyWalk, ChatRedrawsAndTakesCtrlCWhileAToolWalks) {
  const testsupport::RunTheWatchedProgram watched;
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
    co_await model.wait_for_requests(1);
    // Keys typed one at a time, each waited for until the input line shows it: the walk's result has not
    // reached the model when it shows.
    std::string typed;
    for (int key = 0; key < 3; ++key) {
      typed += 'x';
      co_await platform::run_blocking([&tmux] { tmux.type("x"); });
      const bool drawn = co_await wait_for("> " + typed);
      EXPECT_TRUE(drawn) << co_await screen();
      if (!drawn) co_return;
      EXPECT_EQ(model.requests().size(), 1U) << "key " << key + 1 << " was drawn only after the walk";
    }
    EXPECT_NE((co_await screen()).find("search_files"), std::string::npos) << co_await screen();
    const bool walking = model.requests().size() == 1;
    EXPECT_TRUE(walking) << "the walk ended before Ctrl-C";
    co_await platform::run_blocking([&] { tmux.keys({"C-c"}); });
    EXPECT_TRUE(co_await wait_for("exit status 0")) << co_await screen();
    EXPECT_EQ(model.requests().size(), 1U) << "the walk's result reached the model after Ctrl-C";
  });
}

// The coding daemon while one session's tool patches a 10 MiB file (the replacement or the hunk applied, and
// the diff its answer carries), its call then held by the test in the patch's post-change verification (a
// command that reads a FIFO the test holds open): another session's tool call is answered meanwhile, and the
// patch's call ends only when the test lets its verification end.
class BusyDaemon : public testsupport::ScrivelDaemon {
 protected:
  BusyDaemon() {
    env_["OPENROUTER_API_KEY"] = "test-key";
    testsupport::report_stalls_to_the_suite(env_);
  }
  // Made before the daemon starts (SetUp) and gone after it stopped (TearDown).
  testsupport::RunTheWatchedProgram watched_;
  void SetUp() override {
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

// Opens the FIFO at `path` for writing once a reader has it open, or gives -1 when `gone` holds first (or
// no reader came within the hung-run bound).
int open_when_read(const std::string& path, const std::function<bool()>& gone) {
  int fd = -1;
  testsupport::wait_until([&] {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 || gone();
  });
  return fd;
}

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
  const std::string fifo = book() + "/docs/hold.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++call;
    json::object arguments = c.arguments;
    arguments["verification_command"] = "cat docs/hold.fifo";
    arguments["verification_timeout_ms"] = testsupport::kLoadedMachineBoundMs;
    const std::string request = tool_exec("s1", "patch" + std::to_string(call), "apply_patch", arguments);
    auto patch = std::async(std::launch::async,
                            [this, request] { return post("/v1/code/sessions/s1/tool-exec", request); });
    // The verification reads the FIFO: the patch is done with the file and its call is held until the
    // test closes its end.
    const int held = open_when_read(
        fifo, [&] { return patch.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    ASSERT_GE(held, 0) << "the patch never reached its verification: " << patch.get().substr(0, 2000);
    const std::string other =
        post("/v1/code/sessions/s2/tool-exec",
             tool_exec("s2", "read" + std::to_string(call), "read", json::object{{"path", "docs/small.md"}}));
    const bool still_held = patch.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    ::close(held);
    EXPECT_EQ(status_of(other), "202") << other.substr(0, 2000);
    EXPECT_TRUE(body_of(other).at("accepted").as_bool()) << other.substr(0, 2000);
    EXPECT_NE(raw_body(other).find("small"), std::string::npos) << other.substr(0, 2000);
    EXPECT_TRUE(still_held) << "session s2 was answered only after s1's patch";
    const std::string answer = patch.get();
    ASSERT_EQ(status_of(answer), "202") << answer.substr(0, 2000);
    EXPECT_TRUE(body_of(answer).at("accepted").as_bool()) << answer.substr(0, 2000);
    EXPECT_TRUE(body_of(answer).at("result").at("metadata").at("verification").at("ok").as_bool())
        << answer.substr(0, 2000);
    EXPECT_NE(testsupport::read_file(book() + "/docs/big.md").find(c.written), std::string::npos);
  }
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
