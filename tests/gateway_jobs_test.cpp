// The job store shared by a running gateway and other `tarnwick` processes: what a `proposal` command
// stores while the gateway runs is in the gateway's answers at once, without a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/interrupted.hpp"
#include "support/pace.hpp"
#include "support/proposal.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/weixin_fake.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace testsupport::e2e;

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
    testsupport::write_git_identity(home.path());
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
    RunOptions o = testsupport::home_options(home.path(), cwd.path());
    // The detached launch runs a program that does nothing: the run stays Pending.
    o.env["TARNWICK_EXECUTABLE"] = "/bin/true";
    return o;
  }
  std::string token() const {
    return testsupport::read_file(home.path() + "/.ostrane/products/tarnwick/gateway/token");
  }
  // Imports and confirms a proposal of one step on the model fake/m, served by `model`, which holds every
  // call open; gives the run's id.
  std::string import_confirmed_run(testsupport::FakeHttpServer& model) const {
    testsupport::write_fake_providers(home.path(), model.url());
    model.set_default(testsupport::FakeReply::hang());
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
    return std::string(ids.at("run_id").as_string());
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
    const std::string dir = home.path() + "/.ostrane/products/tarnwick";
    const std::string run_id = import_confirmed_run(s);
    const std::string meta = dir + "/jobs/runs/" + run_id + "/meta.json";
    // The executor, as its own process, killed while its model call is held open.
    const pid_t child = testsupport::start_proposal_run(home.path(), cwd.path(), run_id);
    co_await s.wait_for_requests(1);
    EXPECT_NE(testsupport::read_file(meta).find("\"status\":\"Running\""), std::string::npos);
    ::kill(child, SIGKILL);
    testsupport::wait_child(child);
    co_await platform::run_blocking_void([&] {
      GatewayProcess gw(home.path(), cwd.path());
      EXPECT_NE(gw.port(), 0) << gw.read_log();
      auto runs = json::parse(curl_body(gw.url("/v1/jobs/runs"), token()));
      EXPECT_EQ(runs.at("runs").at(0).at("status"), "Failed") << json::write(runs);
      EXPECT_EQ(runs.at("runs").at(0).at("summary"), "Job execution interrupted") << json::write(runs);
      // The gateway is stopped only once the settle's event is in the log.
      for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs; waited += 50) {
        if (testsupport::read_file(dir + "/jobs/runs/" + run_id + "/events.jsonl").find("\"job.failed\"") !=
            std::string::npos)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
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

// A running gateway shows a run whose executor (`proposal run`, a process of its own) was killed mid-step as
// the rule for such runs leaves it, at once, not Running until its next tick: its views settle it under
// its lock first, its step ended with it.
TEST_F(GatewayJobs, ARunningGatewayShowsARunWhoseExecutorDiedAsTheRuleSettlesIt) {
  support::with_fake_server([&](testsupport::FakeHttpServer& s) -> platform::Task<void> {
    const std::string dir = home.path() + "/.ostrane/products/tarnwick";
    std::unique_ptr<GatewayProcess> gw;
    co_await platform::run_blocking_void(
        [&] { gw = std::make_unique<GatewayProcess>(home.path(), cwd.path()); });
    EXPECT_NE(gw->port(), 0) << gw->read_log();
    const std::string run_id = import_confirmed_run(s);
    const std::string meta = dir + "/jobs/runs/" + run_id + "/meta.json";
    const pid_t child = testsupport::start_proposal_run(home.path(), cwd.path(), run_id);
    co_await s.wait_for_requests(1);
    EXPECT_NE(testsupport::read_file(meta).find("\"status\":\"Running\""), std::string::npos);
    ::kill(child, SIGKILL);
    testsupport::wait_child(child);
    co_await platform::run_blocking_void([&] {
      auto runs = json::parse(curl_body(gw->url("/v1/jobs/runs"), token()));
      EXPECT_EQ(runs.at("runs").at(0).at("status"), "Failed") << json::write(runs) << gw->read_log();
      EXPECT_EQ(runs.at("runs").at(0).at("summary"), "Job execution interrupted") << json::write(runs);
      auto view = json::parse(curl_body(gw->url("/v1/jobs/runs/" + run_id), token()));
      const auto& steps = view.at("steps").as_array();
      ASSERT_EQ(steps.size(), 1U) << json::write(view);
      EXPECT_EQ(steps[0].at("status"), "Failed") << json::write(view);
      EXPECT_EQ(steps[0].at("finished_at"), view.at("run").at("finished_at")) << json::write(view);
      gw.reset();
    });
    EXPECT_NE(testsupport::read_file(meta).find("\"status\":\"Failed\""), std::string::npos);
    EXPECT_EQ(s.requests().size(), 1U);
  });
}

// A run the gateway executes itself (the Pending run it launches at start), with its model call held open,
// when the gateway is killed (SIGKILL): the next gateway start settles it as interrupted, with one
// "job.failed" event, and does not launch it again.
TEST_F(GatewayJobs, ARunningRunOfAKilledGatewayIsSettledAtTheNextStart) {
  support::with_fake_server([&](testsupport::FakeHttpServer& s) -> platform::Task<void> {
    const std::string dir = home.path() + "/.ostrane/products/tarnwick";
    // The import's own detached launch runs /bin/true: the run stays Pending for the gateway to launch.
    const std::string run_id = import_confirmed_run(s);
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
      // Logged once the settle's record and event are both written.
      for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs; waited += 50) {
        if (again.read_log().find("Job run " + run_id + " was interrupted") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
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
    for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 50 && backend_pid <= 0; ++i) {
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

namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeReply;

constexpr std::int64_t kHeartbeatMs = 200;

// The texts the fake Weixin API was asked to send, in order.
std::vector<std::string> weixin_sent(const FakeHttpServer& wx) {
  std::vector<std::string> out;
  for (const auto& request : wx.requests())
    if (request.target.starts_with("/cgi-bin/message/custom/send"))
      out.emplace_back(json::parse(request.body).at("text").at("content").as_string());
  return out;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += "---\n" + t + "\n";
  return out;
}

std::size_t count_with(const std::vector<std::string>& texts, const std::string& a, const std::string& b) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t.find(a) != std::string::npos && t.find(b) != std::string::npos ? 1 : 0;
  return n;
}

// Waits, on the loop, until `done` holds or `ms` pass; whether it holds.
platform::Task<bool> eventually(std::function<bool()> done, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (done()) co_return true;
    co_await platform::sleep_ms(50);
  }
  co_return done();
}

// A gateway with a fast tick and a Weixin account whose API is a loopback fake; a job "bound" (the
// workflow of a confirmed proposal, whose one step waits on a held model call) that reports to the Weixin
// chat "user1" with a heartbeat every kHeartbeatMs and runs every minute. The first tick launches its run;
// the gateway is killed (SIGKILL) while that run is Running and has sent heartbeats.
struct GatewayJobsInChat : GatewayJobs {
  std::string dir() const { return home.path() + "/.ostrane/products/tarnwick"; }

  platform::Task<std::unique_ptr<GatewayProcess>> start_gateway() {
    auto gw = co_await platform::run_blocking(
        [this] { return std::make_unique<GatewayProcess>(home.path(), cwd.path()); });
    EXPECT_NE(gw->port(), 0) << gw->read_log();
    co_return gw;
  }

  std::vector<json::value> runs_of(GatewayProcess& gw, const std::string& job_id) const {
    std::vector<json::value> out;
    auto runs = json::parse(curl_body(gw.url("/v1/jobs/runs"), token()));
    for (const auto& run : runs.at("runs").as_array())
      if (run.at("job_id") == job_id.c_str()) out.push_back(run);
    return out;
  }

  // Returns the id of the run that was Running when the gateway died.
  platform::Task<std::string> run_and_kill(FakeHttpServer& model, FakeHttpServer& wx) {
    fs::create_directories(dir());
    model.set_default(FakeReply::hang());
    testsupport::serve_weixin_api(wx);
    testsupport::write_file(dir() + "/providers.json", testsupport::fake_providers_json(model.url()));
    testsupport::write_file(
        dir() + "/tarnwick.json",
        R"({"gateway":{"tick_interval_ms":100},)" + testsupport::weixin_channels_member(wx.url()) + "}");
    testsupport::write_file(
        cwd.file("p.json"),
        R"({"request_text":"Build the deck","profile":"deck","output_contract":"slides.pdf",)"
        R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"],)"
        R"("metadata":{"step_metadata":{"model":"fake/m"}}})");
    // The proposal gives the workflow; its own run is cancelled before any gateway runs.
    auto imported = co_await platform::run_blocking([&] {
      return testsupport::run_tarnwick({"proposal", "import", "p.json", "--confirm", "--json"}, options());
    });
    EXPECT_EQ(imported.status, 0) << imported.out;
    auto at = imported.out.rfind("\n{\n");
    auto ids = json::parse(at == std::string::npos ? imported.out : imported.out.substr(at + 1));
    const std::string proposal_job(ids.at("job_id").as_string());
    const std::string proposal_run(ids.at("run_id").as_string());
    auto cancelled = co_await platform::run_blocking(
        [&] { return testsupport::run_tarnwick({"proposal", "cancel", proposal_run}, options()); });
    EXPECT_EQ(cancelled.status, 0) << cancelled.out;

    gw_ = co_await start_gateway();
    if (gw_->port() == 0) co_return "";
    std::string created = co_await platform::run_blocking([&] {
      auto compiled = json::parse(curl_body(gw_->url("/v1/jobs/" + proposal_job), token())).at("job");
      auto config = compiled.at("config").as_object();
      config["notify"] = boost::json::object{{"channel", "weixin"},
                                             {"account_id", "default"},
                                             {"to", "user1"},
                                             {"heartbeat_interval_ms", kHeartbeatMs},
                                             {"warn_after_ms", 3600000}};
      boost::json::object definition{{"id", "bound"},
                                     {"kind", "job.proposal"},
                                     {"enabled", true},
                                     {"config", config},
                                     {"schedule", {{"kind", "interval"}, {"interval_minutes", 1}}},
                                     {"workflow_id", compiled.at("workflow_id")},
                                     {"created_at", 1},
                                     {"updated_at", 1},
                                     {"tags", boost::json::array{}}};
      return curl_post(gw_->url("/v1/jobs"), token(), json::write(definition));
    });
    EXPECT_NE(created.find("\"created\""), std::string::npos) << created;
    // The first tick finds the schedule due and launches the run, which waits on the held model call.
    co_await platform::with_timeout<testsupport::CapturedRequest>(
        testsupport::kLoadedMachineBoundMs, [&]() { return model.wait_for_requests(1); });
    auto runs = co_await platform::run_blocking([&] { return runs_of(*gw_, "bound"); });
    if (runs.size() != 1U) {
      ADD_FAILURE() << gw_->read_log();
      co_return "";
    }
    const std::string run_id(runs[0].at("id").as_string());
    EXPECT_EQ(runs[0].at("status"), "Running");
    // While Running, its chat gets heartbeats.
    EXPECT_TRUE(co_await eventually([&] { return count_with(weixin_sent(wx), "Job heartbeat", run_id) >= 2; },
                                    testsupport::kLoadedMachineBoundMs))
        << joined(weixin_sent(wx)) << gw_->read_log();
    EXPECT_EQ(count_with(weixin_sent(wx), "Job started", run_id), 1U);
    co_await platform::run_blocking_void([&] { gw_.reset(); });  // SIGKILL, reaped
    co_return run_id;
  }

  std::unique_ptr<GatewayProcess> gw_;
};

// After the restart the interrupted run's chat gets the failure notice once and nothing else: no heartbeat
// of that run and no replay of its progress, over ten heartbeat intervals and twenty ticks.
TEST_F(GatewayJobsInChat, ASettledRunSendsItsFailureNoticeAndNoFurtherHeartbeat) {
  support::with_fake_server([&](FakeHttpServer& model) -> platform::Task<void> {
    FakeHttpServer wx;
    const std::string run_id = co_await run_and_kill(model, wx);
    if (run_id.empty()) co_return;
    const std::size_t sent_before = weixin_sent(wx).size();
    auto gw = co_await start_gateway();
    if (gw->port() == 0) co_return;
    auto sent_after = [&] {
      auto all = weixin_sent(wx);
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(sent_before), all.end());
    };
    EXPECT_TRUE(co_await eventually([&] { return count_with(sent_after(), "Job failed", run_id) >= 1; },
                                    testsupport::kLoadedMachineBoundMs))
        << joined(sent_after()) << gw->read_log();
    // Ten heartbeat intervals: a run still taken as active would have sent several.
    co_await platform::sleep_ms(10 * kHeartbeatMs);
    auto after = sent_after();
    EXPECT_EQ(count_with(after, "Job failed", run_id), 1U) << joined(after);
    EXPECT_EQ(count_with(after, "Job heartbeat", run_id), 0U) << joined(after);
    EXPECT_EQ(after.size(), 1U) << joined(after);
    auto runs = co_await platform::run_blocking([&] { return runs_of(*gw, "bound"); });
    EXPECT_EQ(runs.size(), 1U);
    if (!runs.empty()) {
      EXPECT_EQ(runs[0].at("status"), "Failed");
      EXPECT_EQ(runs[0].at("summary"), "Job execution interrupted");
    }
  });
}

// The job's schedule, held while its run was Running, is free again once the restart settled that run: the
// next due time (the last trigger set two minutes back, as after a gateway down for longer than the
// interval) launches a new scheduled run, which runs and reports to the chat.
TEST_F(GatewayJobsInChat, AScheduleWhoseRunWasInterruptedRunsAgainAfterTheRestart) {
  support::with_fake_server([&](FakeHttpServer& model) -> platform::Task<void> {
    FakeHttpServer wx;
    const std::string run_id = co_await run_and_kill(model, wx);
    if (run_id.empty()) co_return;
    const std::string checkpoint_file = dir() + "/jobs/checkpoints/bound.json";
    auto checkpoint = json::parse(testsupport::read_file(checkpoint_file)).as_object();
    const auto back = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch() - std::chrono::minutes(2))
            .count()));
    checkpoint["last_triggered_at"] = back;
    checkpoint["last_started_at"] = back;
    testsupport::write_file(checkpoint_file, json::write(checkpoint));
    const std::size_t calls_before = model.requests().size();

    auto gw = co_await start_gateway();
    if (gw->port() == 0) co_return;
    // The first tick after the settle finds the job due: its new run makes the next model call.
    if (!co_await eventually([&] { return model.requests().size() > calls_before; },
                             testsupport::kLoadedMachineBoundMs)) {
      ADD_FAILURE() << "no new run of the schedule\n" << gw->read_log();
      co_return;
    }
    auto runs = co_await platform::run_blocking([&] { return runs_of(*gw, "bound"); });
    if (runs.size() != 2U) {
      ADD_FAILURE() << runs.size() << " runs\n" << gw->read_log();
      co_return;
    }
    std::string fresh;
    for (const auto& run : runs) {
      if (run.at("id") == run_id.c_str()) {
        EXPECT_EQ(run.at("status"), "Failed") << json::write(run);
        EXPECT_EQ(run.at("summary"), "Job execution interrupted") << json::write(run);
      } else {
        fresh = std::string(run.at("id").as_string());
        EXPECT_EQ(run.at("status"), "Running") << json::write(run);
        EXPECT_EQ(run.at("trigger"), "Scheduled") << json::write(run);
      }
    }
    if (fresh.empty()) co_return;
    EXPECT_TRUE(co_await eventually([&] { return count_with(weixin_sent(wx), "Job heartbeat", fresh) >= 1; },
                                    testsupport::kLoadedMachineBoundMs))
        << joined(weixin_sent(wx));
    // One new run only: the settled run is not launched again and the schedule waits its minute.
    co_await platform::sleep_ms(1000);
    EXPECT_EQ(model.requests().size(), calls_before + 1);
    EXPECT_EQ((co_await platform::run_blocking([&] { return runs_of(*gw, "bound"); })).size(), 2U);
  });
}

}  // namespace
// ---- another process holding the job store's lock briefly and often ----

namespace {

constexpr const char* kHeldLockVariable = "TW_TEST_HELD_STORE_LOCK";
constexpr const char* kHeldStopVariable = "TW_TEST_HELD_STORE_LOCK_STOP";

// Only as a child of the tests below: takes the store lock as every tarnwick process does (an fcntl write
// lock on .store.lock), holds it 5 ms, lets it go for 5 ms, again and again until the stop file appears.
TEST(StoreLockHolderChild, HoldsTheLockBriefly) {
  const char* path = std::getenv(kHeldLockVariable);
  const char* stop = std::getenv(kHeldStopVariable);
  if (!path || !stop) GTEST_SKIP() << "runs only as a child of the store lock tests";
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  while (!fs::exists(stop)) {
    struct flock region{};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLKW, &region) != 0) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    region.l_type = F_UNLCK;
    (void)::fcntl(fd, F_SETLK, &region);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
}

// The holder as a process of this test binary, from construction until destruction.
class StoreLockHolder {
 public:
  StoreLockHolder(const std::string& jobs_root, const std::string& scratch)
      : stop_(scratch + "/holder.stop") {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string lock = jobs_root + "/.store.lock";
    runner_ = std::thread([this, self, lock] {
      RunOptions options;
      options.env = {{kHeldLockVariable, lock}, {kHeldStopVariable, stop_}, {"CI", std::nullopt}};
      options.timeout_ms = 300000;
      result_ = testsupport::run({self, "--gtest_filter=StoreLockHolderChild.HoldsTheLockBriefly"}, options);
    });
    for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 10 && !fs::exists(lock); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~StoreLockHolder() {
    testsupport::write_file(stop_, "");
    runner_.join();
  }
  StoreLockHolder(const StoreLockHolder&) = delete;
  StoreLockHolder& operator=(const StoreLockHolder&) = delete;

 private:
  std::string stop_;
  std::thread runner_;
  testsupport::RunResult result_;
};

std::string definition_json(const std::string& id) {
  return R"({"id":")" + id +
         R"(","kind":"report","enabled":true,"config":{"notify":null},"created_at":1,"updated_at":1,"tags":[]})";
}

// Saves through the API while another process takes the store lock for 5 ms every 10 ms: each save waits
// for the lock and is stored, none is answered 503.
TEST_F(GatewayJobs, SavesBesideAnotherProcessesBriefHoldsAreAllStored) {
  const std::string jobs = home.path() + "/.ostrane/products/tarnwick/jobs";
  GatewayProcess gw(home.path(), cwd.path());
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  constexpr int kSaves = 60;
  std::map<int, int> statuses;
  {
    StoreLockHolder holder(jobs, cwd.path());
    for (int i = 0; i < kSaves; ++i) {
      auto r =
          testsupport::curl_coded(gw.url("/v1/jobs"), {"-X", "POST", "-H", "Authorization: Bearer " + token(),
                                                       "-H", "Content-Type: application/json", "--data",
                                                       definition_json("d" + std::to_string(i))});
      ++statuses[r.status];
    }
  }
  EXPECT_EQ(statuses[200], kSaves) << "503: " << statuses[503] << "\n" << gw.read_log();
  auto listed = json::parse(curl_body(gw.url("/v1/jobs"), token()));
  EXPECT_EQ(listed.at("jobs").as_array().size(), static_cast<std::size_t>(kSaves));
  auto stored = json::parse(testsupport::read_file(jobs + "/definitions.json"));
  EXPECT_NE(json::write(stored).find("\"d" + std::to_string(kSaves - 1) + "\""), std::string::npos);
}

// Runs the gateway executes while another process takes the store lock briefly and often: every run ends,
// the gateway's answer and the run's file say the same end, none stays Running.
TEST_F(GatewayJobs, RunsBesideAnotherProcessesBriefHoldsEndAsTheirFilesSay) {
  support::with_fake_server([&](testsupport::FakeHttpServer& model) -> platform::Task<void> {
    const std::string jobs = home.path() + "/.ostrane/products/tarnwick/jobs";
    testsupport::write_fake_providers(home.path(), model.url());
    model.set_default(testsupport::text_reply(R"({"verdict":"completed","summary":"Done."})"));
    testsupport::write_file(
        cwd.file("p.json"),
        R"({"request_text":"Build the deck","profile":"deck","output_contract":"slides.pdf",)"
        R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"],)"
        R"("metadata":{"step_metadata":{"model":"fake/m"}}})");
    auto imported = co_await platform::run_blocking([&] {
      return testsupport::run_tarnwick({"proposal", "import", "p.json", "--confirm", "--json"}, options());
    });
    EXPECT_EQ(imported.status, 0) << imported.out;
    auto at = imported.out.rfind("\n{\n");
    auto ids = json::parse(at == std::string::npos ? imported.out : imported.out.substr(at + 1));
    const std::string job_id(ids.at("job_id").as_string());
    co_await platform::run_blocking_void([&] {
      GatewayProcess gw(home.path(), cwd.path());
      ASSERT_NE(gw.port(), 0) << gw.read_log();
      StoreLockHolder holder(jobs, cwd.path());
      constexpr int kRuns = 8;
      auto run_status = [&](const std::string& run_id) {
        auto r = testsupport::curl_coded(gw.url("/v1/jobs/runs/" + run_id),
                                         {"-H", "Authorization: Bearer " + token()});
        return r.status == 200 ? std::string(r.doc().at("run").at("status").as_string()) : std::string();
      };
      auto ended = [](const std::string& status) {
        return status == "Succeeded" || status == "Failed" || status == "Cancelled";
      };
      std::vector<std::string> run_ids;
      for (int i = 0; i < kRuns; ++i) {
        // One run of a job at a time: the next is started once the previous one ended.
        testsupport::CodedReply started;
        for (int tries = 0; tries < 300; ++tries) {
          started = testsupport::curl_coded(gw.url("/v1/jobs/" + job_id + "/run"),
                                            {"-X", "POST", "-H", "Authorization: Bearer " + token()});
          if (started.status == 200) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(started.status, 200) << started.body << gw.read_log();
        const std::string run_id(started.doc().at("run").at("id").as_string());
        run_ids.push_back(run_id);
        std::string status;
        for (int waited = 0;
             waited < testsupport::kLoadedMachineBoundMs && !ended(status = run_status(run_id)); waited += 50)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(status, "Succeeded") << run_id << "\n" << gw.read_log();
      }
      for (const auto& run_id : run_ids) {
        auto meta = json::parse(testsupport::read_file(jobs + "/runs/" + run_id + "/meta.json"));
        EXPECT_EQ(meta.at("status"), run_status(run_id).c_str()) << run_id;
      }
    });
  });
}

// A run marked Running whose run lock was replaced by a dangling symbolic link: the gateway's settle never
// follows the link (its target is not created) and says in its log why the run is left as it is.
TEST_F(GatewayJobs, ASettleNeverFollowsAPlantedRunLockLink) {
  const std::string jobs = home.path() + "/.ostrane/products/tarnwick/jobs";
  write_packet("p.json", "Build the deck");
  auto imported =
      testsupport::run_tarnwick({"proposal", "import", "p.json", "--confirm", "--json"}, options());
  ASSERT_EQ(imported.status, 0) << imported.out;
  auto at = imported.out.rfind("\n{\n");
  auto ids = json::parse(at == std::string::npos ? imported.out : imported.out.substr(at + 1));
  const std::string run_id(ids.at("run_id").as_string());
  const std::string meta = jobs + "/runs/" + run_id + "/meta.json";
  std::string record = testsupport::read_file(meta);
  const auto status = record.find("\"status\":\"Pending\"");
  ASSERT_NE(status, std::string::npos) << record;
  record.replace(status, std::string("\"status\":\"Pending\"").size(), "\"status\":\"Running\"");
  testsupport::write_file(meta, record);
  const std::string target = cwd.file("made-by-the-link");
  fs::remove(jobs + "/runs/" + run_id + "/.run.lock");
  fs::create_symlink(target, jobs + "/runs/" + run_id + "/.run.lock");

  GatewayProcess gw(home.path(), cwd.path());
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  const std::string said = "Job run " + run_id + " was not settled: its run lock cannot be opened";
  for (int waited = 0;
       waited < testsupport::kLoadedMachineBoundMs && gw.read_log().find(said) == std::string::npos;
       waited += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(gw.read_log().find(said), std::string::npos) << gw.read_log();
  EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the link's target was created";
  EXPECT_TRUE(fs::is_symlink(jobs + "/runs/" + run_id + "/.run.lock"));
  auto runs = json::parse(curl_body(gw.url("/v1/jobs/runs"), token()));
  EXPECT_EQ(runs.at("runs").at(0).at("status"), "Running") << json::write(runs);
}

// Weixin "/remember" commands, each a save of the job store, while another process takes the store lock
// briefly and often: every message is answered (none dropped, none told the store is busy) and every
// memory is stored.
TEST_F(GatewayJobs, ChatSavesBesideAnotherProcessesBriefHoldsAreAllAnswered) {
  support::with_fake_server([&](testsupport::FakeHttpServer& wx) -> platform::Task<void> {
    const std::string product = home.path() + "/.ostrane/products/tarnwick";
    testsupport::serve_weixin_api(wx);
    fs::create_directories(product);
    testsupport::write_file(product + "/tarnwick.json", testsupport::weixin_agent_config_json(wx.url()));
    auto gw = co_await platform::run_blocking([&] {
      return std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::vector<std::string>{}, SIGTERM);
    });
    if (gw->port() == 0) {
      ADD_FAILURE() << gw->read_log();
      co_return;
    }
    int nonce = 0;
    auto post = [&](int id, const std::string& text) {
      const std::string query =
          testsupport::weixin_signed_query(std::to_string(::time(nullptr)), "n" + std::to_string(++nonce));
      return testsupport::curl_coded(gw->url("/webhook/weixin" + query),
                                     {"-X", "POST", "--data-binary", testsupport::weixin_text_xml(id, text)});
    };
    auto sent = [&] {
      std::vector<std::string> out;
      for (const auto& request : wx.requests())
        if (request.target.starts_with("/cgi-bin/message/custom/send"))
          out.emplace_back(json::parse(request.body).at("text").at("content").as_string());
      return out;
    };
    // The chat asks for its pairing and the operator approves it.
    auto paired = co_await platform::run_blocking([&] { return post(1, "/pair"); });
    EXPECT_EQ(paired.body, "success");
    if (!co_await eventually([&] { return sent().size() == 1; }, testsupport::kLoadedMachineBoundMs)) {
      std::string targets;
      for (const auto& request : wx.requests()) targets += request.target + "\n";
      ADD_FAILURE() << "no pairing reply\n" << targets << gw->read_log();
      co_return;
    }
    auto listed = co_await platform::run_blocking([&] {
      return testsupport::curl_coded(gw->url("/v1/security/pairings"),
                                     {"-H", "Authorization: Bearer " + token()});
    });
    const std::string pairing(json::parse(listed.body).at("requests").at(0).at("token").as_string());
    co_await platform::run_blocking([&] {
      return testsupport::curl_coded(gw->url("/v1/security/pairings/approve"),
                                     {"-X", "POST", "-H", "Authorization: Bearer " + token(), "--data-binary",
                                      R"({"token":")" + pairing + R"("})"});
    });
    constexpr int kMessages = 20;
    {
      auto holder = co_await platform::run_blocking(
          [&] { return std::make_unique<StoreLockHolder>(product + "/jobs", cwd.path()); });
      for (int i = 0; i < kMessages; ++i) {
        auto r = co_await platform::run_blocking(
            [&] { return post(100 + i, "/remember note number " + std::to_string(i)); });
        EXPECT_EQ(r.body, "success");
      }
      EXPECT_TRUE(co_await eventually([&] { return sent().size() == 1 + kMessages; },
                                      testsupport::kLoadedMachineBoundMs))
          << sent().size() - 1 << " of " << kMessages << " answered\n"
          << gw->read_log();
      co_await platform::run_blocking_void([&] { holder.reset(); });
    }
    for (const auto& text : sent()) EXPECT_EQ(text.find("busy"), std::string::npos) << text;
    const std::string memories = testsupport::read_file(product + "/jobs/memories.json");
    for (int i = 0; i < kMessages; ++i)
      EXPECT_NE(memories.find("note number " + std::to_string(i) + "\""), std::string::npos) << i;
  });
}

}  // namespace

// ---- a run that another process executed, and the record and events an executor leaves ----

namespace {

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

using testsupport::wait_until;

// One event line as an executor appends it.
std::string event_line(const std::string& run_id, const std::string& job_id, const std::string& type,
                       std::int64_t at, const std::string& status, const std::string& message) {
  return json::write(boost::json::object{{"run_id", run_id},
                                         {"job_id", job_id},
                                         {"event_type", type},
                                         {"timestamp", at},
                                         {"status", status},
                                         {"message", message},
                                         {"data", boost::json::object{}}});
}

// The run's record rewritten with `status` (and the times an execution gives it), in place of its file.
void rewrite_run_record(const std::string& meta, const std::string& status, bool finished) {
  auto record = json::parse(testsupport::read_file(meta)).as_object();
  record["status"] = status;
  record["started_at"] = 1000;
  if (finished) {
    record["finished_at"] = 2000;
    record["summary"] = "Workflow completed";
  }
  testsupport::write_file(meta + ".tmp", json::write(record));
  fs::rename(meta + ".tmp", meta);
}

// The store lock, taken by this test process as every tarnwick process takes it (an fcntl write lock on
// .store.lock), each time a file `name` of `dir` meets one of the inotify events `mask`: right after a
// gateway's locked operation touched it, so that the gateway's next locked operation finds the lock held.
// Each hold lasts `hold_ms`; with a negative `hold_ms` the (single) hold lasts until release().
class StoreLockOnFileEvents {
 public:
  StoreLockOnFileEvents(const std::string& jobs, const std::string& dir, std::string name, std::uint32_t mask,
                        int hold_ms)
      : lock_(jobs + "/.store.lock"), name_(std::move(name)), hold_ms_(hold_ms) {
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_ >= 0) (void)::inotify_add_watch(watch_, dir.c_str(), mask);
    taker_ = std::thread([this] { take_on_events(); });
  }
  ~StoreLockOnFileEvents() {
    stop_ = true;
    release();
    if (taker_.joinable()) taker_.join();
    if (watch_ >= 0) ::close(watch_);
  }
  StoreLockOnFileEvents(const StoreLockOnFileEvents&) = delete;
  StoreLockOnFileEvents& operator=(const StoreLockOnFileEvents&) = delete;

  bool wait_held(int ms) {
    return held_.get_future().wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
  }
  void release() { let_go_ = true; }
  int holds() const { return holds_; }

 private:
  bool next_event() {
    std::array<char, 4096> buffer{};
    while (!stop_) {
      auto n = ::read(watch_, buffer.data(), buffer.size());
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      bool seen = false;
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (event->len > 0 && std::string(event->name) == name_) seen = true;
        at += sizeof(inotify_event) + event->len;
      }
      if (seen) return true;
    }
    return false;
  }
  void take_on_events() {
    while (watch_ >= 0 && next_event()) {
      int fd = ::open(lock_.c_str(), O_RDWR | O_CLOEXEC);
      struct flock region{};
      region.l_type = F_WRLCK;
      region.l_whence = SEEK_SET;
      while (fd >= 0 && ::fcntl(fd, F_SETLKW, &region) != 0) {
      }
      ++holds_;
      if (holds_ == 1) held_.set_value();
      if (hold_ms_ < 0) {
        while (!let_go_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms_));
      }
      if (fd >= 0) ::close(fd);
      if (hold_ms_ < 0) return;
      // Events of the hold's own time are left behind.
      std::array<char, 4096> drain{};
      while (::read(watch_, drain.data(), drain.size()) > 0) {
      }
    }
  }

  std::string lock_;
  std::string name_;
  int hold_ms_;
  int watch_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> let_go_{false};
  std::atomic<int> holds_{0};
  std::promise<void> held_;
  std::thread taker_;
};

// A Pending run that the starting gateway lists and that another process (its detached executor) executes
// to its end before the gateway takes the run's lock, while a further process takes the store lock after
// each of the gateway's reads of the run's record, so that the gateway's next read finds it held: the
// gateway waits for the store lock, reads the run's end and does not execute it again (one "job.started",
// one end, no model call), and no save of the gateway's puts the older record back.
TEST_F(GatewayJobs, AStartingGatewayNeverExecutesARunThatEndedAfterItsLoad) {
  support::with_fake_server([&](testsupport::FakeHttpServer& s) -> platform::Task<void> {
    const std::string jobs = home.path() + "/.ostrane/products/tarnwick/jobs";
    const std::string run_id = import_confirmed_run(s);
    const std::string run_dir = jobs + "/runs/" + run_id;
    const std::string job_id(
        json::parse(testsupport::read_file(run_dir + "/meta.json")).at("job_id").as_string());
    co_await platform::run_blocking_void([&] {
      // Taken once the load has written the runs index (its last write under the lock; removed first).
      fs::remove(jobs + "/index/runs.json");
      auto after_load = std::make_unique<StoreLockOnFileEvents>(jobs, jobs + "/index", "runs.json",
                                                                IN_MOVED_TO | IN_CLOSE_WRITE, -1);
      GatewayProcess gw(home.path(), cwd.path());
      ASSERT_NE(gw.port(), 0) << gw.read_log();
      ASSERT_TRUE(after_load->wait_held(testsupport::kLoadedMachineBoundMs)) << gw.read_log();
      // The gateway has loaded the run as Pending; its executor ends it now, as a detached run does.
      testsupport::write_file(
          run_dir + "/events.jsonl",
          event_line(run_id, job_id, "job.started", 1000, "Running", "Workflow run started") + "\n" +
              event_line(run_id, job_id, "job.completed", 2000, "Succeeded", "Workflow completed"));
      rewrite_run_record(run_dir + "/meta.json", "Succeeded", true);
      StoreLockOnFileEvents after_reads(jobs, run_dir, "meta.json", IN_CLOSE_NOWRITE, 300);
      after_load.reset();
      const std::string ended = "Job run " + run_id + " is already terminal";
      const std::string started = "Starting job run " + job_id + " -> " + run_id;
      EXPECT_TRUE(wait_until([&] {
        const std::string log = gw.read_log();
        return log.find(ended) != std::string::npos || log.find(started) != std::string::npos;
      })) << gw.read_log();
      EXPECT_TRUE(wait_until([&] { return after_reads.holds() >= 1; }));
      EXPECT_EQ(gw.read_log().find(started), std::string::npos) << gw.read_log();
    });
    const std::string events = testsupport::read_file(run_dir + "/events.jsonl");
    EXPECT_EQ(count_of(events, "\"job.started\""), 1U) << events;
    EXPECT_EQ(count_of(events, "\"job.completed\"") + count_of(events, "\"job.failed\""), 1U) << events;
    EXPECT_NE(testsupport::read_file(run_dir + "/meta.json").find("\"status\":\"Succeeded\""),
              std::string::npos);
    EXPECT_EQ(s.requests().size(), 0U);
  });
}

// An executor killed after it appended its run's end event and before the record that says so: the next
// gateway start finds the run Running with nobody executing it, makes its record say the end its log holds,
// says so in its log, and appends no second end.
TEST_F(GatewayJobs, ARunningRecordWhoseLogHoldsItsEndIsSettledToThatEnd) {
  const std::string jobs = home.path() + "/.ostrane/products/tarnwick/jobs";
  write_packet("p.json", "Build the deck");
  auto imported =
      testsupport::run_tarnwick({"proposal", "import", "p.json", "--confirm", "--json"}, options());
  ASSERT_EQ(imported.status, 0) << imported.out;
  auto at = imported.out.rfind("\n{\n");
  auto ids = json::parse(at == std::string::npos ? imported.out : imported.out.substr(at + 1));
  const std::string run_id(ids.at("run_id").as_string());
  const std::string job_id(ids.at("job_id").as_string());
  const std::string run_dir = jobs + "/runs/" + run_id;
  rewrite_run_record(run_dir + "/meta.json", "Running", false);
  testsupport::write_file(
      run_dir + "/events.jsonl",
      event_line(run_id, job_id, "job.started", 1000, "Running", "Workflow run started") + "\n" +
          event_line(run_id, job_id, "job.completed", 2000, "Succeeded", "Workflow completed"));

  GatewayProcess gw(home.path(), cwd.path());
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  const std::string said = "Job run " + run_id + " had ended (its log holds";
  EXPECT_TRUE(wait_until([&] { return gw.read_log().find(said) != std::string::npos; })) << gw.read_log();
  auto meta = json::parse(testsupport::read_file(run_dir + "/meta.json"));
  EXPECT_EQ(meta.at("status"), "Succeeded") << json::write(meta);
  EXPECT_EQ(meta.at("finished_at"), 2000) << json::write(meta);
  const std::string events = testsupport::read_file(run_dir + "/events.jsonl");
  EXPECT_EQ(count_of(events, "\"job.completed\""), 1U) << events;
  EXPECT_EQ(count_of(events, "\"job.failed\""), 0U) << events;
  auto runs = json::parse(curl_body(gw.url("/v1/jobs/runs"), token()));
  EXPECT_EQ(runs.at("runs").at(0).at("status"), "Succeeded") << json::write(runs);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
