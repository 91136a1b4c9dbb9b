// Run records of a home's job store planted as a FIFO, a link to /dev/zero or a sparse file far past the job
// file bound, beside a run the store holds: a gateway's load of the store (its scan of every run directory)
// refuses each by the status of its open descriptor, before reading any of it, and lists the real run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/json/value.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/planted.hpp"
#include "support/proposal.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/read_bounds.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testsupport::TempDir;

using testsupport::Planted;

void plant_run_file(const std::string& path, Planted what) {
  testsupport::plant(path, what, std::uintmax_t{10} << 30);
}

// The bytes process `pid` has taken in through read calls so far (rchar of /proc/<pid>/io); -1 unknown.
long long bytes_read_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

TEST(PlantedRunFiles, TheStoreLoadRefusesThemUnreadAndListsTheRealRun) {
  TempDir home, work;
  const std::string project = work.path() + "/project";
  const std::string runs = home.path() + "/.ostrane/products/tarnwick/jobs/runs";
  testsupport::write_git_identity(home.path());
  fs::create_directories(project);
  testsupport::write_file(
      project + "/tarnwick.jobs.json",
      R"({"jobs":{"profiles":{"deck":{"family":"deck","steps":[)"
      R"({"id":"first","title":"First","kind":"job.analysis","prompt_template":"One: ${request}"}]}}}})");
  testsupport::write_file(project + "/p.json",
                          R"({"request_text":"Build the deck","profile":"deck","output_contract":"s.pdf",)"
                          R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"]})");
  testsupport::RunOptions options = testsupport::waiting_proposal_options(home.path(), project);
  const std::string run_id = testsupport::import_confirmed_run(options);
  ASSERT_FALSE(run_id.empty());
  // Each kind as the record of a run directory of its own, and as a step record of the real run.
  const std::pair<Planted, const char*> kinds[] = {
      {Planted::Fifo, "fifo"}, {Planted::DevZero, "zero"}, {Planted::Sparse, "sparse"}};
  for (const auto& [what, name] : kinds) {
    plant_run_file(runs + "/planted-" + name + "/meta.json", what);
    plant_run_file(runs + "/" + run_id + "/steps/planted-" + name + ".json", what);
  }

  testsupport::GatewayProcess gw(home.path(), project);
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  auto reply =
      testsupport::curl_coded(gw.url("/v1/jobs/runs"), {"-H", testsupport::gateway_bearer(home.path())});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto listed = json::parse(reply.body).at("runs").as_array();
  ASSERT_EQ(listed.size(), 1U) << reply.body;
  EXPECT_EQ(listed.at(0).at("id").as_string(), run_id);
  // The whole gateway took in less than one job file's bound: no planted file was read up to it.
  const long long taken = bytes_read_by(gw.pid());
  ASSERT_GE(taken, 0);
  EXPECT_LT(static_cast<std::uint64_t>(taken), trelmont::fsx::bounds::kJobFileBytes) << gw.read_log();
}

}  // namespace
