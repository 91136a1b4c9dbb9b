// The job store shared by a running gateway and other `tarnwick` processes: what a `proposal` command
// stores while the gateway runs is in the gateway's answers at once, without a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include "platform/json.hpp"
#include "support/gateway_process.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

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

}  // namespace
