// The job files a home holds and the inputs a project holds, each replaced by a FIFO, a link to /dev/zero or
// a sparse file far past its kind's bound, on the roads that read them: the `proposal` commands, a gateway's
// run views, `flow-adapter` and `evidence`. Each road ends (or answers) within seconds inside a bounded
// address space, and says in one line which file it refused and why: a file a command needs fails it, an
// optional one is passed over with a warning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "support/e2e_names.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/planted.hpp"
#include "support/proposal.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/read_bounds.hpp"

namespace {

using namespace testsupport::e2e;
namespace bounds = trelmont::fsx::bounds;

// Every road runs in this much address space (prlimit --as): a reader that took in a planted file whole
// would fail in it at once instead of filling the machine's memory. Not under the address sanitizer, whose
// shadow memory alone is far more address space: there the time bound and the named refusal still hold.
constexpr std::uint64_t kAddressSpace = 1000ull << 20;
std::vector<std::string> in_bounded_space() {
  if (testsupport::kAddressSanitizer) return {};
  return {"prlimit", "--as=" + std::to_string(kAddressSpace)};
}
// The most a gateway may have held resident (VmHWM) after its answers.
constexpr std::uint64_t kGatewayResidentBytes = 300ull << 20;

using testsupport::Planted;

const char* name_of(Planted p) { return testsupport::planted_name(p); }

// Puts `what` at `path` in place of whatever was there.
void plant(const std::string& path, Planted what) {
  testsupport::plant(path, what, std::uintmax_t{10} << 30);
}

// The words a refusal of `what` under `bound` gives.
std::string reason_for(Planted what, std::uint64_t bound) {
  return what == Planted::Sparse ? "larger than " + std::to_string(bound) + " bytes" : "not a regular file";
}

// The lines of `text` that hold both `a` and `b`.
int lines_with(const std::string& text, const std::string& a, const std::string& b) {
  int n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

std::uint64_t resident_high_water_bytes(pid_t pid) {
  const std::string status = testsupport::read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

struct PlantedJobFiles : ::testing::Test {
  TempDir home, work;
  std::string project = work.path() + "/project";
  std::string jobs = home.path() + "/.ostrane/products/tarnwick/jobs";
  std::string run_id;

  void SetUp() override {
    testsupport::write_git_identity(home.path());
    fs::create_directories(project);
    testsupport::write_file(
        project + "/tarnwick.jobs.json",
        R"({"jobs":{"profiles":{"deck":{"family":"deck","steps":[)"
        R"({"id":"first","title":"First","kind":"job.analysis","prompt_template":"One: ${request}"}]}}}})");
    testsupport::write_file(project + "/p.json",
                            R"({"request_text":"Build the deck","profile":"deck","output_contract":"s.pdf",)"
                            R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"]})");
    // A confirmed run whose detached executor does nothing: it stays Pending, with its job's checkpoint.
    run_id = testsupport::import_confirmed_run(options());
    ASSERT_FALSE(run_id.empty());
    // Its workspace is a folder of the project, where the gateway finds its report.
    const std::string meta = jobs + "/runs/" + run_id + "/meta.json";
    auto record = json::parse(testsupport::read_file(meta));
    record.as_object()["workspace_dir"] = project + "/run-ws";
    testsupport::write_file(meta, json::write(record));
    testsupport::write_file(project + "/run-ws/report.md", "# Report\n");
    // A flow request and an evidence book of the project.
    testsupport::write_file(project + "/request.json", "{}");
    fs::create_directories(project + "/book");
    testsupport::write_file(project + "/dossier.json", "{}");
  }

  RunOptions options() const { return testsupport::waiting_proposal_options(home.path(), project); }

  // The one checkpoint the import stored.
  std::string checkpoint() const {
    for (const auto& entry : fs::directory_iterator(jobs + "/checkpoints")) return entry.path().string();
    return "";
  }

  // `tarnwick <args>` in the bounded address space: its status and all it printed.
  testsupport::RunResult tarnwick(std::vector<std::string> args) const {
    args.insert(args.begin(), testsupport::tarnwick_bin());
    const auto bounded = in_bounded_space();
    args.insert(args.begin(), bounded.begin(), bounded.end());
    return testsupport::run(args, options());
  }

  // A gateway on the home, in the bounded address space, asked for `path`: the answer's status, and the
  // gateway's log after it (its resident high-water mark checked).
  testsupport::RunResult ask_gateway(const std::string& path) const {
    testsupport::GatewayProcess gw(home.path(), project, {}, SIGKILL, "gateway.log", in_bounded_space());
    if (gw.port() == 0) return {-1, gw.read_log(), ""};
    auto reply = testsupport::curl_coded(gw.url(path), {"-H", testsupport::gateway_bearer(home.path())});
    if (!testsupport::kAddressSanitizer)
      EXPECT_LT(resident_high_water_bytes(gw.pid()), kGatewayResidentBytes) << path;
    return {reply.status, gw.read_log(), reply.body};
  }
};

TEST_F(PlantedJobFiles, EachRoadEndsInBoundedMemoryAndNamesTheRefusedFile) {
  struct Road {
    std::string file;                              // what is planted
    std::uint64_t bound;                           // its kind's bound
    std::function<testsupport::RunResult()> take;  // the road that reads it
    int status;                                    // the road's exit status, or the answer's
    bool needed;                                   // refused in the road's failure, not a warning
    std::string named = file;                      // how the road names it (as its command was given it)
    std::string link_refused = "";                 // the line of a road that takes no link out of its root
  };
  const std::string run_dir = jobs + "/runs/" + run_id;
  const std::vector<Road> roads = {
      {run_dir + "/meta.json", bounds::kJobFileBytes,
       [&] { return tarnwick({"proposal", "status", run_id}); }, 1, true},
      {run_dir + "/steps/first.json", bounds::kJobFileBytes,
       [&] { return tarnwick({"proposal", "status", run_id}); }, 0, false},
      {jobs + "/definitions.json", bounds::kJobFileBytes,
       [&] { return tarnwick({"proposal", "cancel", run_id}); }, 1, true},
      {checkpoint(), bounds::kJobFileBytes, [&] { return tarnwick({"proposal", "import", "p.json"}); }, 0,
       false},
      {project + "/p.json", bounds::kJobFileBytes, [&] { return tarnwick({"proposal", "import", "p.json"}); },
       1, true, "'p.json'"},
      {project + "/input.json", bounds::kDossierFileBytes,
       [&] { return tarnwick({"proposal", "run", run_id, "--initial-input-file", project + "/input.json"}); },
       1, true},
      {run_dir + "/events.jsonl", bounds::kRunLogBytes,
       [&] { return ask_gateway("/v1/jobs/runs/" + run_id + "/ui"); }, 200, false},
      {project + "/run-ws/report.md", bounds::kArtifactBytes,
       [&] { return ask_gateway("/v1/artifacts/synthetic:" + run_id + ":report"); }, 200, false},
      {project + "/request.json", bounds::kDossierFileBytes,
       [&] {
         return tarnwick({"flow-adapter", "execute", "--workspace", project, "--request", "request.json",
                          "--result", "result.json", "--model", "fake/m", "--artifact", "a.json"});
       },
       1, true, project + "/request.json", "Tarnwick flow adapter request must be workspace-relative"},
      {project + "/dossier.json", bounds::kDossierFileBytes,
       [&] {
         return tarnwick({"evidence", "validate", project + "/book", project + "/dossier.json",
                          project + "/receipt.json"});
       },
       1, true},
  };
  for (const Road& road : roads) {
    const std::string kept = road.file + ".kept";
    const bool existed = fs::exists(fs::symlink_status(road.file));
    if (existed) fs::rename(road.file, kept);
    for (Planted what : {Planted::Fifo, Planted::DevZero, Planted::Sparse}) {
      SCOPED_TRACE(road.file + " as a " + name_of(what));
      plant(road.file, what);
      // A road that waited on the FIFO or read the whole file would be ended at the hung-run bound, and its
      // status tells it.
      const testsupport::RunResult r = road.take();
      EXPECT_EQ(r.status, road.status) << r.out << r.err;
      // One line names the file and the reason: the failure of a needed one, the warning of another. A road
      // confined to its root refuses a link out of it in a line of its own.
      const std::string said = r.out + r.err;
      if (what == Planted::DevZero && !road.link_refused.empty())
        EXPECT_EQ(lines_with(said, road.link_refused, ""), 1) << said;
      else
        EXPECT_EQ(lines_with(said, road.named, reason_for(what, road.bound)), 1) << said;
      if (!road.needed) EXPECT_EQ(lines_with(said, road.named, "passed over"), 1) << said;
      fs::remove(road.file);
    }
    if (existed) fs::rename(kept, road.file);
  }
}

}  // namespace
