// A bootstrap gather task of a research provider is split into one substep per pair of the follow-up bullets
// of the workspace's raw/bootstrap/SOURCE_HINTS.md, and each substep's prompt lists its bullets. The file is
// read beneath the workspace when the run plans its substeps: `tarnwick proposal import --confirm` and
// `tarnwick proposal run` as processes on a temporary HOME run a provider step whose task comes from an
// extension provider (a shell script answering from JSON files), against a loopback fake model whose
// requests are read back.
#include <gtest/gtest.h>

#include <filesystem>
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

namespace source_hints_e2e {
namespace {

using namespace testsupport::e2e;

// The extension provider: `wiki book tasks ...` and `wiki book context ...` answered from the JSON files
// beside the script.
constexpr const char* kProviderScript = R"(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do case "$a" in tasks|context) exec cat "$dir/$a.json" ;; esac; done
exit 2
)";

std::string hints_text(const std::string& bullet) {
  return "## Materialization Target\n- wiki/sources/reef.md\n## Local Repository Follow-Up\n- " + bullet +
         "\n";
}

class SourceHints : public ::testing::Test {
 protected:
  testsupport::TempDir home, work, provider, outside;

  void SetUp() override {
    testsupport::write_git_identity(home.path());
    testsupport::write_file(provider.file("provider.sh"), kProviderScript, 0755);
    testsupport::write_file(
        provider.file("tasks.json"),
        R"({"goal_id":"g","goal":"Research","summary":"s","tasks":[{"id":"t1","title":"Gather",)"
        R"("kind":"bootstrap_gather","prompt":"Gather the reef","priority":1,"requires_review":false,)"
        R"("target_pages":[]}]})");
    testsupport::write_file(
        provider.file("context.json"),
        R"({"book_id":"reef","workspace_root":"","task_id":"t1","prompt":"","policy":[],"routines":[],)"
        R"("skill_paths":[],"context_pages":[],"active_memory":[],"user_memory":[],"working_memory":[],)"
        R"("memory_summary":"","output_contract":["JSON"]})");
    json::array providers{json::object{{"name", "reef-wiki"},
                                       {"kind", "extension"},
                                       {"metadata", json::object{{"command", provider.file("provider.sh")},
                                                                 {"workspace_root", work.path()}}}}};
    support::write_file(work.file(".ostrane/resource-providers.json"), json::write(providers));
    testsupport::write_file(work.file("tarnwick.jobs.json"),
                            R"({"jobs":{"profiles":{"research":{"family":"research","steps":[)"
                            R"({"id":"gather","title":"Gather","kind":"job.analysis",)"
                            R"("execution_mode":"provider","prompt_template":"Gather: ${request}"}]}}}})");
    testsupport::write_file(work.file("p.json"),
                            R"({"title":"Reef","request_text":"Research the reef","profile":"research",)"
                            R"("output_contract":"notes.md","context_pages":["wiki/a.md"],)"
                            R"("skill_paths":["skills/r/SKILL.md"],)"
                            R"("metadata":{"step_metadata":{"model":"fake/m","extension_task_id":"t1"}}})");
    support::write_file(work.file("skills/r/SKILL.md"), "# r\n");
    support::write_file(work.file("wiki/a.md"), "# a\n");
  }

  Task<RunResult> tarnwick(std::vector<std::string> args) const {
    return run_tarnwick_off_loop(std::move(args),
                                 testsupport::waiting_proposal_options(home.path(), work.path()));
  }
  Task<std::string> import_confirmed() const {
    RunOptions o = testsupport::waiting_proposal_options(home.path(), work.path());
    co_return co_await platform::run_blocking([o] { return testsupport::import_confirmed_run(o); });
  }
};

// SOURCE_HINTS.md is a plain file, a link that stays inside the workspace, a link out (absolute or
// relative), or sits in a raw/bootstrap that is itself a link to an outside folder. Each case's hints file
// carries its own bullet: the bullets of a file inside the workspace reach the model, those of an outside
// file never do.
TEST_F(SourceHints, FollowUpBulletsOfAHintsFileOutsideTheWorkspaceNeverReachTheModel) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    testsupport::write_fake_providers(home.path(), s.url());
    s.set_default(testsupport::text_reply(R"({"verdict":"completed","summary":"Gathered."})"));
    const std::string outside_name = fs::path(outside.path()).filename().string();
    struct Case {
      std::string name;
      std::string bullet;   // the follow-up bullet of this case's hints file
      std::string file;     // where the hints file is written
      std::string link;     // the workspace path made a link, empty for none
      std::string link_to;  // the link's target
      bool reaches;         // whether the bullet is sent to the model
    };
    const std::string hints = "raw/bootstrap/SOURCE_HINTS.md";
    const std::vector<Case> cases = {
        {"plain file", "LMARK-plain-file.md", work.file(hints), "", "", true},
        {"link inside", "LMARK-link-inside.md", work.file("docs/hints.md"), hints, "../../docs/hints.md",
         true},
        {"absolute link out", "LMARK-absolute-out.md", outside.file("abs/SOURCE_HINTS.md"), hints,
         outside.file("abs/SOURCE_HINTS.md"), false},
        {"relative link out", "LMARK-relative-out.md", outside.file("rel/SOURCE_HINTS.md"), hints,
         "../../../" + outside_name + "/rel/SOURCE_HINTS.md", false},
        {"folder link out", "LMARK-folder-out.md", outside.file("folder/SOURCE_HINTS.md"), "raw/bootstrap",
         outside.file("folder"), false},
    };
    for (const auto& c : cases) {
      fs::remove_all(work.file("raw/bootstrap"));  // a link is removed, not what it leads to
      fs::create_directories(work.file(c.link == "raw/bootstrap" ? "raw" : "raw/bootstrap"));
      support::write_file(c.file, hints_text(c.bullet));
      if (!c.link.empty()) fs::create_symlink(c.link_to, work.file(c.link));
      const std::string run_id = co_await import_confirmed();
      const std::size_t before = s.requests().size();
      auto ran = co_await tarnwick({"proposal", "run", run_id});
      EXPECT_EQ(ran.status, 0) << c.name << "\n" << ran.out << ran.err;
      EXPECT_GT(s.requests().size(), before) << c.name;
      const std::string sent = s.bodies_from(before);
      EXPECT_EQ(sent.find(c.bullet) != std::string::npos, c.reaches)
          << c.name
          << (c.reaches ? ": the bullet did not reach the model" : ": the outside bullet reached the model");
    }
  });
}

}  // namespace
}  // namespace source_hints_e2e

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
