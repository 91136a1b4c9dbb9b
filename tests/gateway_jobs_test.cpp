// The job store shared by a running gateway and other `tarnwick` processes: what a `proposal` command
// stores while the gateway runs is in the gateway's answers at once, without a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <set>

#include "platform/json.hpp"
#include "support/fake_http.hpp"
#include "support/gateway_process.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testsupport::GatewayProcess;
using testsupport::RunOptions;
using testsupport::TempDir;

std::string curl_body(const std::string& url, const std::string& token) {
  RunOptions o;
  o.env["CI"] = std::nullopt;
  auto r =
      testsupport::run({"curl", "-s", "--max-time", "20", "-H", "Authorization: Bearer " + token, url}, o);
  return r.out;
}

struct GatewayJobs : ::testing::Test {
  TempDir home, cwd;

  void SetUp() override {
    testsupport::write_file(home.file(".gitconfig"),
                            "[user]\n\tname = Test User\n\temail = test@example.invalid\n");
    testsupport::write_file(
        cwd.file("tarnwick.jobs.json"),
        R"({"jobs":{"profiles":{"deck":{"family":"deck","steps":[)"
        R"({"id":"first","title":"First","kind":"job.analysis","prompt_template":"One: ${request}"}]}}}})");
  }
  void write_packet(const std::string& name, const std::string& request) const {
    testsupport::write_file(cwd.file(name), R"({"request_text":")" + request +
                                                R"(","profile":"deck","output_contract":"slides.pdf",)"
                                                R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"]})");
  }
  RunOptions options() const {
    RunOptions o;
    o.env["HOME"] = home.path();
    o.env["GIT_CONFIG_NOSYSTEM"] = "1";
    o.env["CI"] = std::nullopt;
    // The detached launch runs a program that does nothing: the run stays Pending.
    o.env["TARNWICK_EXECUTABLE"] = "/bin/true";
    testsupport::clear_provider_keys(o.env);
    o.cwd = cwd.path();
    return o;
  }
  std::string token() const {
    return testsupport::read_file(home.path() + "/.ostrane/products/tarnwick/gateway/token");
  }
};

TEST_F(GatewayJobs, ARunningGatewayListsWhatAnotherProcessStored) {
  GatewayProcess gw(home.path(), cwd.path());
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  EXPECT_EQ(curl_body(gw.url("/v1/jobs"), token()), R"({"jobs":[]})");
  write_packet("p.json", "Build the deck for the board");
  auto imported =
      testsupport::run_tarnwick({"proposal", "import", "p.json", "--confirm", "--json"}, options());
  ASSERT_EQ(imported.status, 0) << imported.out;
  auto at = imported.out.rfind("\n{\n");
  auto ids = json::parse(at == std::string::npos ? imported.out : imported.out.substr(at + 1));
  const std::string job_id(ids.at("job_id").as_string());
  const std::string run_id(ids.at("run_id").as_string());
  // At once: the next answers hold the job and its run.
  auto jobs = json::parse(curl_body(gw.url("/v1/jobs"), token()));
  ASSERT_EQ(jobs.at("jobs").as_array().size(), 1U) << json::write(jobs);
  EXPECT_EQ(jobs.at("jobs").at(0).at("id").as_string(), job_id);
  auto runs = json::parse(curl_body(gw.url("/v1/jobs/runs"), token()));
  ASSERT_EQ(runs.at("runs").as_array().size(), 1U) << json::write(runs);
  EXPECT_EQ(runs.at("runs").at(0).at("id").as_string(), run_id);
  EXPECT_EQ(runs.at("runs").at(0).at("status"), "Pending");
  // A change of that run by another process (its cancel) is seen as well.
  auto cancelled = testsupport::run_tarnwick({"proposal", "cancel", run_id}, options());
  EXPECT_EQ(cancelled.status, 0) << cancelled.out;
  runs = json::parse(curl_body(gw.url("/v1/jobs/runs"), token()));
  EXPECT_EQ(runs.at("runs").at(0).at("status"), "Cancelled") << json::write(runs);
}

// Imports started together by separate processes, of packets whose requests share their first five words:
// every draft is kept under an id of its own.
TEST_F(GatewayJobs, ConcurrentImportsOfOneWorkspaceKeepEveryDraft) {
  constexpr int kProcesses = 6;
  std::vector<std::future<testsupport::RunResult>> imports;
  for (int i = 0; i < kProcesses; ++i) {
    std::string name = "p" + std::to_string(i) + ".json";
    write_packet(name, "Build the deck for the board, version " + std::to_string(i));
    RunOptions o = options();
    imports.push_back(std::async(std::launch::async, [name, o] {
      return testsupport::run_tarnwick({"proposal", "import", name, "--json"}, o);
    }));
  }
  std::set<std::string> ids;
  for (auto& f : imports) {
    auto r = f.get();
    EXPECT_EQ(r.status, 0) << r.out;
    if (r.status == 0) ids.insert(std::string(json::parse(r.out).at("proposal_id").as_string()));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses));
  auto stored = json::parse(
      testsupport::read_file(home.path() + "/.ostrane/products/tarnwick/jobs/job_proposals.json"));
  EXPECT_EQ(stored.at("proposals").as_array().size(), static_cast<std::size_t>(kProcesses));
}

// A detached `proposal run` killed (SIGKILL) in the middle of its step leaves its run Running with nobody
// executing it; the next gateway start settles it as interrupted, and ends it once: a second start finds
// nothing to settle.
TEST_F(GatewayJobs, ARunWhoseExecutorDiedIsSettledAtTheNextStart) {
  support::with_fake_server([&](testsupport::FakeHttpServer& s) -> platform::Task<void> {
    std::string dir = home.path() + "/.ostrane/products/tarnwick";
    fs::create_directories(dir);
    testsupport::write_file(dir + "/providers.json", R"({"providers":{"fake":{"baseUrl":")" + s.url() +
                                                         R"(","apiKey":"sk-test","models":[{"id":"m"}]}}})");
    s.set_default(testsupport::FakeReply::hang());
    testsupport::write_file(
        cwd.file("p.json"),
        R"({"request_text":"Build the deck","profile":"deck","output_contract":"slides.pdf",)"
        R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"],)"
        R"("metadata":{"step_metadata":{"model":"fake/m"}}})");
    auto imported =
        testsupport::run_tarnwick({"proposal", "import", "p.json", "--confirm", "--json"}, options());
    EXPECT_EQ(imported.status, 0) << imported.out;
    auto at = imported.out.rfind("\n{\n");
    auto ids = json::parse(at == std::string::npos ? imported.out : imported.out.substr(at + 1));
    const std::string run_id(ids.at("run_id").as_string());
    const std::string meta = dir + "/jobs/runs/" + run_id + "/meta.json";
    // The executor, as its own process, killed while its model call is held open.
    pid_t child = ::fork();
    if (child == 0) {
      std::string bin = testsupport::tarnwick_bin();
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
      ::unsetenv("CI");
      if (::chdir(cwd.path().c_str()) != 0) ::_exit(127);
      ::execl(bin.c_str(), bin.c_str(), "proposal", "run", run_id.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    co_await s.wait_for_requests(1);
    EXPECT_NE(testsupport::read_file(meta).find("\"status\":\"Running\""), std::string::npos);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    co_await platform::run_blocking_void([&] {
      GatewayProcess gw(home.path(), cwd.path());
      EXPECT_NE(gw.port(), 0) << gw.read_log();
      auto runs = json::parse(curl_body(gw.url("/v1/jobs/runs"), token()));
      EXPECT_EQ(runs.at("runs").at(0).at("status"), "Failed") << json::write(runs);
      EXPECT_EQ(runs.at("runs").at(0).at("summary"), "Job execution interrupted") << json::write(runs);
    });
    auto events = testsupport::read_file(dir + "/jobs/runs/" + run_id + "/events.jsonl");
    std::size_t failed = 0;
    for (auto at_ = events.find("\"job.failed\""); at_ != std::string::npos;
         at_ = events.find("\"job.failed\"", at_ + 1))
      ++failed;
    EXPECT_EQ(failed, 1U) << events;
    co_await platform::run_blocking_void([&] {
      GatewayProcess again(home.path(), cwd.path());
      EXPECT_NE(again.port(), 0);
    });
    EXPECT_EQ(testsupport::read_file(dir + "/jobs/runs/" + run_id + "/events.jsonl"), events);
  });
}

// A run the gateway executes itself (the Pending run it launches at start), with its model call held open,
// when the gateway is killed (SIGKILL): the next gateway start settles it as interrupted, with one
// "job.failed" event, and does not launch it again.
TEST_F(GatewayJobs, ARunningRunOfAKilledGatewayIsSettledAtTheNextStart) {
  support::with_fake_server([&](testsupport::FakeHttpServer& s) -> platform::Task<void> {
    std::string dir = home.path() + "/.ostrane/products/tarnwick";
    fs::create_directories(dir);
    testsupport::write_file(dir + "/providers.json", R"({"providers":{"fake":{"baseUrl":")" + s.url() +
                                                         R"(","apiKey":"sk-test","models":[{"id":"m"}]}}})");
    s.set_default(testsupport::FakeReply::hang());
    testsupport::write_file(
        cwd.file("p.json"),
        R"({"request_text":"Build the deck","profile":"deck","output_contract":"slides.pdf",)"
        R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"],)"
        R"("metadata":{"step_metadata":{"model":"fake/m"}}})");
    // The import's own detached launch runs /bin/true: the run stays Pending for the gateway to launch.
    auto imported =
        testsupport::run_tarnwick({"proposal", "import", "p.json", "--confirm", "--json"}, options());
    EXPECT_EQ(imported.status, 0) << imported.out;
    auto at = imported.out.rfind("\n{\n");
    auto ids = json::parse(at == std::string::npos ? imported.out : imported.out.substr(at + 1));
    const std::string run_id(ids.at("run_id").as_string());
    const std::string run_dir = dir + "/jobs/runs/" + run_id;
    EXPECT_NE(testsupport::read_file(run_dir + "/meta.json").find("\"status\":\"Pending\""),
              std::string::npos);
    EXPECT_EQ(s.requests().size(), 0U);

    std::unique_ptr<GatewayProcess> gw;
    co_await platform::run_blocking_void(
        [&] { gw = std::make_unique<GatewayProcess>(home.path(), cwd.path()); });
    EXPECT_NE(gw->port(), 0) << gw->read_log();
    // The gateway launched the run itself and now waits for the held model reply.
    co_await s.wait_for_requests(1);
    co_await platform::run_blocking_void([&] {
      auto runs = json::parse(curl_body(gw->url("/v1/jobs/runs"), token()));
      EXPECT_EQ(runs.at("runs").at(0).at("status"), "Running") << json::write(runs);
    });
    EXPECT_NE(testsupport::read_file(run_dir + "/meta.json").find("\"status\":\"Running\""),
              std::string::npos);
    co_await platform::run_blocking_void([&] { gw.reset(); });  // SIGKILL, reaped

    std::size_t requests_before_restart = s.requests().size();
    co_await platform::run_blocking_void([&] {
      GatewayProcess again(home.path(), cwd.path());
      EXPECT_NE(again.port(), 0) << again.read_log();
      auto runs = json::parse(curl_body(again.url("/v1/jobs/runs"), token()));
      ASSERT_EQ(runs.at("runs").as_array().size(), 1U) << json::write(runs);
      EXPECT_EQ(runs.at("runs").at(0).at("id").as_string(), run_id);
      EXPECT_EQ(runs.at("runs").at(0).at("status"), "Failed") << json::write(runs);
      EXPECT_EQ(runs.at("runs").at(0).at("summary"), "Job execution interrupted") << json::write(runs);
      EXPECT_NE(again.read_log().find("Job run " + run_id + " was interrupted"), std::string::npos)
          << again.read_log();
    });
    // The settled run was not launched again: no further model call.
    EXPECT_EQ(s.requests().size(), requests_before_restart);
    auto events = testsupport::read_file(run_dir + "/events.jsonl");
    std::size_t failed = 0;
    for (auto at_ = events.find("\"job.failed\""); at_ != std::string::npos;
         at_ = events.find("\"job.failed\"", at_ + 1))
      ++failed;
    EXPECT_EQ(failed, 1U) << events;
    EXPECT_NE(testsupport::read_file(run_dir + "/meta.json").find("\"status\":\"Failed\""),
              std::string::npos);
  });
}

}  // namespace

namespace {

std::string curl_post(const std::string& url, const std::string& token, const std::string& body) {
  RunOptions o;
  o.env["CI"] = std::nullopt;
  auto r = testsupport::run(
      {"curl", "-s", "--max-time", "20", "-X", "POST", "-H", "Authorization: Bearer " + token, "-H",
       "Content-Type: application/json", "--data", body, url},
      o);
  return r.out;
}

// Whether process `pid` still runs: present and not a zombie waiting for its new parent to collect it.
bool process_alive(pid_t pid) {
  std::string stat;
  try {
    stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return false;
  }
  auto close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A gateway killed with SIGKILL while an ACP backend runs takes the backend with it, and the next start
// settles the run, which no process runs any more, as failed.
TEST_F(GatewayJobs, AnAcpBackendEndsWithAKilledGatewayAndItsRunIsSettledAtTheNextStart) {
  const std::string pid_file = cwd.file("backend.pid");
  const std::string backend = cwd.file("backend.sh");
  testsupport::write_file(backend, "#!/bin/sh\necho $$ > '" + pid_file + "'\nexec sleep 60\n", 0755);
  const std::string dir = home.path() + "/.ostrane/products/tarnwick";
  fs::create_directories(dir);
  testsupport::write_file(dir + "/tarnwick.json",
                          R"({"acp":{"targets":{"t":{"backend":"codex","command":")" + backend + R"("}}}})");
  pid_t backend_pid = -1;
  {
    GatewayProcess gw(home.path(), cwd.path());
    ASSERT_NE(gw.port(), 0) << gw.read_log();
    auto created = curl_post(gw.url("/v1/acp/sessions"), token(),
                             R"({"target_id":"t","session_key":"k","session_id":"s1"})");
    ASSERT_NE(created.find("\"s1\""), std::string::npos) << created;
    auto started = curl_post(gw.url("/v1/acp/sessions/s1/run"), token(), R"({"message":"hi","run_id":"r1"})");
    ASSERT_NE(started.find("accepted"), std::string::npos) << started;
    for (int i = 0; i < 200 && backend_pid <= 0; ++i) {
      if (fs::exists(pid_file)) backend_pid = std::atoi(testsupport::read_file(pid_file).c_str());
      if (backend_pid <= 0) ::usleep(50 * 1000);
    }
    ASSERT_GT(backend_pid, 0) << gw.read_log();
    ASSERT_TRUE(process_alive(backend_pid));
    auto run = json::parse(curl_body(gw.url("/v1/acp/runs/r1"), token()));
    EXPECT_EQ(run.at("run").at("status"), "running") << json::write(run);
  }  // SIGKILL
  int waited_ms = 0;
  while (process_alive(backend_pid) && waited_ms < 4000) {
    ::usleep(20 * 1000);
    waited_ms += 20;
  }
  EXPECT_FALSE(process_alive(backend_pid)) << "the backend outlived its gateway";
  std::printf("backend gone %d ms after the gateway's SIGKILL\n", waited_ms);
  if (process_alive(backend_pid)) ::kill(backend_pid, SIGKILL);

  GatewayProcess again(home.path(), cwd.path());
  ASSERT_NE(again.port(), 0) << again.read_log();
  auto run = json::parse(curl_body(again.url("/v1/acp/runs/r1"), token()));
  EXPECT_EQ(run.at("run").at("status"), "failed") << json::write(run);
  EXPECT_EQ(run.at("run").at("error"),
            "ACP run interrupted: the gateway running its backend ended before the backend did")
      << json::write(run);
  auto session = json::parse(curl_body(again.url("/v1/acp/sessions/s1"), token()));
  EXPECT_EQ(session.at("session").at("status"), "failed") << json::write(session);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
