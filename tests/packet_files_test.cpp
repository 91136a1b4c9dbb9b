// The files a run reads by a packet's paths are confined to the working directory when they are read, not
// only when the packet is imported: `tarnwick proposal import --confirm` as a process on a temporary HOME
// stores the run (its detached launch does nothing here), the packet's skill file is then replaced, and
// `tarnwick proposal run` executes the run against a loopback fake model whose requests are read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/proposal.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// The test body is a lambda coroutine handed to with_fake_server, which owns and awaits it while it runs
// (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace packet_files_e2e {
namespace {

using namespace testsupport::e2e;

constexpr const char* kInsideBody = "inside-skill-body-4f1c";
constexpr const char* kMovedBody = "moved-skill-body-8a2e";
constexpr const char* kSecret = "outside-secret-body-93d7";

class PacketFiles : public ::testing::Test {
 protected:
  testsupport::TempDir home, work, outside;

  void SetUp() override {
    testsupport::write_git_identity(home.path());
    testsupport::write_file(
        work.file("tarnwick.jobs.json"),
        R"({"jobs":{"profiles":{"brief":{"family":"brief","steps":[)"
        R"({"id":"first","title":"First","kind":"job.analysis","prompt_template":"One: ${request}"}]}}}})");
    testsupport::write_file(work.file("p.json"),
                            R"({"title":"Brief","request_text":"Write the brief","profile":"brief",)"
                            R"("output_contract":"brief.md","context_pages":["wiki/a.md"],)"
                            R"("skill_paths":["skills/brief/SKILL.md"],)"
                            R"("metadata":{"step_metadata":{"model":"fake/m"}}})");
    testsupport::write_file(outside.file("secret.md"), kSecret);
  }

  Task<RunResult> tarnwick(std::vector<std::string> args) const {
    return run_tarnwick_off_loop(std::move(args),
                                 testsupport::waiting_proposal_options(home.path(), work.path()));
  }
  // Imports and confirms the packet with the skill file a plain file; the id of its stored run.
  Task<std::string> import_confirmed() const {
    const std::string skill = work.file("skills/brief/SKILL.md");
    fs::create_directories(fs::path(skill).parent_path());
    fs::remove(skill);
    testsupport::write_file(skill, kInsideBody);
    RunOptions o = testsupport::waiting_proposal_options(home.path(), work.path());
    co_return co_await platform::run_blocking([o] { return testsupport::import_confirmed_run(o); });
  }
};

// After the import the skill file is left alone, swapped for a link that stays inside the working
// directory, or swapped for a link to a file outside it; the run then reads it. The outside file's body
// never reaches the model; the file itself and the link inside do.
TEST_F(PacketFiles, SkillFileSwappedForALinkOutAfterImportNeverReachesTheModel) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    testsupport::write_fake_providers(home.path(), s.url());
    s.set_default(testsupport::text_reply(R"({"verdict":"completed","summary":"Brief ready."})"));
    fs::create_directories(work.file("docs"));
    testsupport::write_file(work.file("docs/moved.md"), kMovedBody);
    struct Case {
      std::string name;
      std::string link_to;  // empty: the file stays as imported
      std::string reaches;  // the body the model is sent
    };
    const std::vector<Case> cases = {
        {"plain file", "", kInsideBody},
        {"link inside", "../../docs/moved.md", kMovedBody},
        {"absolute link inside", work.file("docs/moved.md"), kMovedBody},
        {"link out", outside.file("secret.md"), ""},
        {"relative link out", "../../../" + fs::path(outside.path()).filename().string() + "/secret.md", ""},
    };
    for (const auto& c : cases) {
      const std::string run_id = co_await import_confirmed();
      if (!c.link_to.empty()) {
        fs::remove(work.file("skills/brief/SKILL.md"));
        fs::create_symlink(c.link_to, work.file("skills/brief/SKILL.md"));
      }
      const std::size_t before = s.requests().size();
      auto ran = co_await tarnwick({"proposal", "run", run_id});
      EXPECT_EQ(ran.status, 0) << c.name << "\n" << ran.out << ran.err;
      EXPECT_GT(s.requests().size(), before) << c.name;
      const std::string sent = s.bodies_from(before);
      EXPECT_EQ(sent.find(kSecret), std::string::npos) << c.name << ": the outside file reached the model";
      if (!c.reaches.empty()) EXPECT_NE(sent.find(c.reaches), std::string::npos) << c.name;
    }
  });
}

}  // namespace
}  // namespace packet_files_e2e

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
