// The read_resource tool of a job's analysis step, asked by the model for a workspace file that a clone
// planted as a FIFO or as a sparse file far past the resource bound: `tarnwick proposal run` (a process on
// a temporary HOME, in a bounded address space, against a loopback fake model) refuses the file at once,
// hands the model the reason, and ends the step; a plain file that is larger than the answer is cut to
// the answer's size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/proposal.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// The test body is a lambda coroutine handed to with_fake_server, which owns and awaits it while it runs
// (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace planted_resource_e2e {
namespace {

using namespace testsupport::e2e;

// The address space `proposal run` gets (prlimit --as): the sparse file read whole runs out of it.
constexpr const char* kAddressSpaceBytes = "2147483648";
constexpr std::uintmax_t kSparseBytes = std::uintmax_t{8} << 30;

enum class Plant { Fifo, Sparse, Long };

void plant(const std::string& path, Plant p) {
  fs::remove(path);
  if (p == Plant::Fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
  } else if (p == Plant::Sparse) {
    testsupport::write_file(path, "");
    fs::resize_file(path, kSparseBytes);
  } else {
    testsupport::write_file(path, "RMARK" + std::string(300000, 'x') + "TAIL-NEVER-SENT");
  }
}

class PlantedResource : public ::testing::Test {
 protected:
  testsupport::TempDir home, work;

  void SetUp() override {
    testsupport::write_git_identity(home.path());
    testsupport::write_file(work.file("tarnwick.jobs.json"),
                            R"({"jobs":{"profiles":{"notes":{"family":"notes","steps":[)"
                            R"({"id":"read","title":"Read","kind":"job.analysis",)"
                            R"("prompt_template":"Read: ${request}"}]}}}})");
    testsupport::write_file(
        work.file("p.json"),
        R"({"title":"Notes","request_text":"Read the notes","profile":"notes",)"
        R"("output_contract":"notes.md","context_pages":["wiki/a.md"],"skill_paths":["s.md"],)"
        R"("metadata":{"step_metadata":{"model":"fake/m"}}})");
    testsupport::write_file(work.file("wiki/a.md"), "# a\n");
    testsupport::write_file(work.file("s.md"), "# s\n");
  }

  RunOptions options() const {
    RunOptions o = testsupport::waiting_proposal_options(home.path(), work.path());
    o.timeout_ms = 120000;
    return o;
  }
};

TEST_F(PlantedResource, APlantedWorkspaceFileIsRefusedAtOnceAndTheModelToldWhy) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    testsupport::write_fake_providers(home.path(), s.url());
    s.set_default(testsupport::text_reply(R"({"verdict":"completed","summary":"Read."})"));
    struct Case {
      std::string name;
      Plant plant;
      std::string told;      // what the tool's answer to the model says
      std::string not_told;  // what it never carries
    };
    const std::vector<Case> cases = {
        {"FIFO", Plant::Fifo, "not a regular file", "RMARK"},
        {"sparse 8 GiB file", Plant::Sparse, "larger than", "RMARK"},
        {"long plain file", Plant::Long, "RMARK", "TAIL-NEVER-SENT"},
    };
    for (const auto& c : cases) {
      const std::string run_id =
          co_await platform::run_blocking([o = options()] { return testsupport::import_confirmed_run(o); });
      // The run works in a folder of its own in the cloned project, where the file is planted.
      const std::string workspace = work.file("run-" + run_id);
      const std::string meta = home.file(".ostrane/products/tarnwick/jobs/runs/" + run_id + "/meta.json");
      auto record = json::parse(testsupport::read_file(meta));
      record.as_object()["workspace_dir"] = workspace;
      testsupport::write_file(meta, json::write(record));
      fs::create_directories(workspace);
      // Kept out of the run's own commit of its folder, so only the tool meets the file.
      testsupport::write_file(workspace + "/.gitignore", "notes.txt\n");
      plant(workspace + "/notes.txt", c.plant);
      const std::size_t before = s.requests().size();
      s.push(testsupport::tool_call_reply("read_resource",
                                          json::object{{"uri", "file://notes.txt"}, {"max_chars", 1000}}));
      std::vector<std::string> argv{testsupport::tarnwick_bin(), "proposal", "run", run_id};
      if (!testsupport::kAddressSanitizer)
        argv.insert(argv.begin(), {"prlimit", std::string("--as=") + kAddressSpaceBytes});
      auto ran = co_await platform::run_blocking([&] { return testsupport::run(argv, options()); });
      EXPECT_EQ(ran.status, 0) << c.name << "\n" << ran.out << ran.err;
      // The model was asked again after the tool answered.
      EXPECT_GE(s.requests().size(), before + 2) << c.name;
      const std::string sent = s.bodies_from(before);
      EXPECT_NE(sent.find(c.told), std::string::npos) << c.name << ": the tool's answer did not say it";
      EXPECT_EQ(sent.find(c.not_told), std::string::npos) << c.name;
    }
  });
}

}  // namespace
}  // namespace planted_resource_e2e

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
