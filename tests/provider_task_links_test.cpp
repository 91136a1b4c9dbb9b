// The files a provider step makes in its provider's workspace, a project's checkout as a clone carries it: a
// repository (real git) whose commit holds `.ostrane` or a folder below it as an absolute link to a folder
// outside. `tarnwick proposal import --confirm` and `tarnwick proposal run` (processes on a temporary HOME,
// against a loopback fake model) run one provider step whose extension provider (a shell script) works the
// clone: the task's result, handed to the provider's persist sub-command, and the record of a reply that
// stays unreadable go to the clone's .ostrane/products/tarnwick/provider-task. Through a link the step
// fails naming the link as left alone, and nothing appears where it leads; without one each file is where
// it always was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "support/chat_stream.hpp"
#include "support/cloned_project.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/planted.hpp"
#include "support/proposal.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// The test body is a lambda coroutine handed to with_fake_server, which owns and awaits it while it runs
// (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace provider_task_links_e2e {
namespace {

using namespace testsupport::e2e;

// The extension provider: `tasks` and `context` answered from the JSON files beside the script; `persist`
// keeps a copy of the result file it is given (its last argument) and prints outcome.json.
constexpr const char* kProviderScript = R"(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do last=$a; done
for a in "$@"; do case "$a" in
  tasks|context) exec cat "$dir/$a.json" ;;
  persist) cp "$last" "$dir/persisted.json"; exec cat "$dir/outcome.json" ;;
esac; done
exit 2
)";

// A temporary HOME with a git identity, a working folder holding the one-step provider job and the
// extension provider "reef-wiki", whose workspace is a repository cloned from one holding `link` -> a
// folder outside.
struct Project {
  TempDir dir;
  std::string home = dir.file("home");
  std::string work = dir.file("work");
  std::string bin = dir.file("bin");
  std::string origin = dir.file("origin");
  std::string clone = dir.file("clone");
  std::string outside = dir.file("outside");

  RunOptions options() const { return testsupport::waiting_proposal_options(home, work); }

  void make(const std::string& link, const std::string& model_url) const {
    for (const auto& folder : {home, work + "/.ostrane", bin, outside, origin + "/wiki/sources"})
      fs::create_directories(folder);
    testsupport::write_git_identity(home);
    testsupport::write_fake_providers(home, model_url);

    testsupport::write_file(bin + "/provider.sh", kProviderScript, 0755);
    testsupport::write_file(
        bin + "/tasks.json",
        R"({"goal_id":"g","goal":"Refresh","summary":"s","tasks":[{"id":"t1","title":"Reef page",)"
        R"("kind":"source_materialize","prompt":"Write the reef page","priority":1,)"
        R"("requires_review":false,"target_pages":["wiki/sources/reef.md"]}]})");
    testsupport::write_file(
        bin + "/context.json",
        R"({"book_id":"reef","workspace_root":"","task_id":"t1","prompt":"Write it","policy":[],)"
        R"("routines":[],"skill_paths":[],"context_pages":[],"active_memory":[],"user_memory":[],)"
        R"("working_memory":[],"memory_summary":"","output_contract":["JSON"]})");
    testsupport::write_file(bin + "/outcome.json",
                            R"({"log_path":"log/1.md","updated_pages":["wiki/sources/reef.md"],)"
                            R"("review_queued":false,"notify_vellmar":false,"evidence_id":"E1"})");

    json::array providers{json::object{
        {"name", "reef-wiki"},
        {"kind", "extension"},
        {"metadata", json::object{{"command", bin + "/provider.sh"}, {"workspace_root", clone}}}}};
    testsupport::write_file(work + "/.ostrane/resource-providers.json", json::write(providers));
    testsupport::write_file(work + "/tarnwick.jobs.json",
                            R"({"jobs":{"profiles":{"reef":{"family":"reef","steps":[)"
                            R"({"id":"refresh","title":"Refresh","kind":"job.analysis",)"
                            R"("execution_mode":"provider","prompt_template":"Refresh: ${request}"}]}}}})");
    testsupport::write_file(work + "/p.json",
                            R"({"request_text":"Refresh the reef","profile":"reef","output_contract":"x.md",)"
                            R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"],)"
                            R"("metadata":{"step_metadata":{"model":"fake/m","extension_task_id":"t1"}}})");

    testsupport::write_file(origin + "/wiki/sources/reef.md", "# Reef\n");
    testsupport::clone_with_link(origin, clone, link, outside, testsupport::home_options(home, dir.path()));
  }
};

using testsupport::tree;

// The path of the one entry of `dir` whose name starts with `prefix`; empty when there is none or more.
std::string only_file(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().string());
  return found.size() == 1 ? found.front() : "";
}

TEST(ProviderTaskLinks, AStepWritesNothingThroughALinkItsProvidersCloneCarries) {
  const std::string product = ".ostrane/products/tarnwick";
  const std::string result_reply =
      R"({"task_id":"t1","summary":"Wrote the reef page","artifacts":["wiki/sources/reef.md"],)"
      R"("memory_candidates":[],"requires_review":false,"notify_vellmar":false})";
  struct Case {
    std::string link;  // in the repository, to the outside folder; empty for none
    bool readable;     // the model's reply is a result (persisted), else unreadable (its record written)
  };
  const std::vector<Case> cases = {
      {"", true},
      {".ostrane", true},
      {product, true},
      {product + "/provider-task", true},
      {"", false},
      {".ostrane", false},
      {product + "/provider-task", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.readable ? "result, " : "unreadable reply, ") + (c.link.empty() ? "no link" : c.link));
    Project p;
    support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
      model.set_default(testsupport::text_reply(c.readable ? result_reply : "nothing to say"));
      p.make(c.link, model.url());
      const auto before = tree(p.outside);
      const std::string run_id =
          co_await platform::run_blocking([&] { return testsupport::import_confirmed_run(p.options()); });
      if (run_id.empty()) co_return;
      auto ran = co_await run_tarnwick_off_loop({"proposal", "run", run_id}, p.options());
      auto shown = co_await run_tarnwick_off_loop({"proposal", "status", run_id, "--json"}, p.options());
      const std::string all = ran.out + ran.err + shown.out;
      EXPECT_EQ(tree(p.outside), before) << all;
      EXPECT_EQ(ran.status, 0) << all;
      EXPECT_EQ(shown.status, 0) << all;
      if (shown.status != 0) co_return;
      EXPECT_EQ(json::parse(shown.out).at("run").at("status"),
                c.readable && c.link.empty() ? "Succeeded" : "Failed")
          << all;

      const std::string dir = p.clone + "/" + product + "/provider-task";
      // The step's segment of the file names is "refresh-<hash>".
      const std::string file = only_file(
          dir, std::string(c.readable ? "provider-result-" : "provider-failure-") + run_id + "-refresh-");
      if (!c.link.empty()) {
        const std::string refused = "Failed to prepare provider task artifact directory " + dir + ": " +
                                    p.clone + "/" + c.link + " is left alone: it is a symbolic link";
        EXPECT_NE(all.find(c.readable ? refused : "provider-task-failure-debug-unavailable: " + refused),
                  std::string::npos)
            << all;
        EXPECT_FALSE(fs::exists(p.bin + "/persisted.json"));
        co_return;
      }
      EXPECT_TRUE(fs::is_regular_file(file)) << all;
      if (!fs::is_regular_file(file)) co_return;
      const json::value written = json::parse(testsupport::read_file(file));
      EXPECT_EQ(written.at("task_id"), "t1") << json::write(written);
      EXPECT_EQ(
          fs::status(file).permissions() & fs::perms::all,
          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
      if (c.readable) {
        // What the persist sub-command read at the path it was given.
        EXPECT_EQ(testsupport::read_file(p.bin + "/persisted.json"), testsupport::read_file(file));
      } else {
        EXPECT_EQ(written.at("raw_content"), "nothing to say") << json::write(written);
        EXPECT_NE(all.find("(raw response: " + file + ")"), std::string::npos) << all;
      }
    });
  }
}

// What a provider step meets in the files around it, through `proposal import --confirm --inline`: a
// provider whose `tasks` answer is a link to /dev/zero (it prints the device) is ended at the output's cap
// and the step fails in one line naming the cap, with no abort; a resource-providers.json planted in the
// project or the home (a FIFO, a link to /dev/zero, a sparse file) is named in one line and passed over;
// a skill path of the provider's context that is a link out of its workspace is named in one line too.
TEST(ProviderTaskLinks, WhatAProviderStepMeetsIsBoundedAndNamed) {
  const std::string product = ".ostrane/products/tarnwick";
  const std::string result_reply =
      R"({"task_id":"t1","summary":"Wrote the reef page","artifacts":["wiki/sources/reef.md"],)"
      R"("memory_candidates":[],"requires_review":false,"notify_vellmar":false})";
  enum class What { OutputPastCap, ProjectManifest, HomeManifest, SkillLinkOut };
  struct Case {
    const char* name;
    What what;
    testsupport::Planted plant = testsupport::Planted::Fifo;
  };
  using P = testsupport::Planted;
  const std::vector<Case> cases = {
      {"provider output past the cap", What::OutputPastCap},
      {"project manifest as a FIFO", What::ProjectManifest, P::Fifo},
      {"project manifest as a link to /dev/zero", What::ProjectManifest, P::DevZero},
      {"project manifest as a sparse file", What::ProjectManifest, P::Sparse},
      {"home manifest as a FIFO", What::HomeManifest, P::Fifo},
      {"home manifest as a link to /dev/zero", What::HomeManifest, P::DevZero},
      {"home manifest as a sparse file", What::HomeManifest, P::Sparse},
      {"skill path linking out of the workspace", What::SkillLinkOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
      model.set_default(testsupport::text_reply(result_reply));
      p.make("", model.url());
      std::string named;  // what one line must name
      if (c.what == What::OutputPastCap) {
        fs::remove(p.bin + "/tasks.json");
        fs::create_symlink("/dev/zero", p.bin + "/tasks.json");
      } else if (c.what == What::ProjectManifest) {
        named = p.work + "/.ostrane/resource-providers.json";
        testsupport::plant(named, c.plant, std::uintmax_t{10} << 30);
      } else if (c.what == What::HomeManifest) {
        named = p.home + "/" + product + "/resource-providers.json";
        testsupport::plant(named, c.plant, std::uintmax_t{10} << 30);
      } else {
        testsupport::write_file(p.outside + "/secret.md", "a secret skill\n");
        fs::create_symlink(p.outside + "/secret.md", p.clone + "/out.md");
        named = p.clone + "/out.md";
        testsupport::write_file(
            p.bin + "/context.json",
            R"({"book_id":"reef","workspace_root":"","task_id":"t1","prompt":"Write it","policy":[],)"
            R"("routines":[],"skill_paths":["out.md"],"context_pages":[],"active_memory":[],"user_memory":[],)"
            R"("working_memory":[],"memory_summary":"","output_contract":["JSON"]})");
      }
      RunOptions o = p.options();
      o.timeout_ms = 120000;
      auto ran = co_await run_tarnwick_off_loop({"proposal", "import", "p.json", "--confirm", "--inline"}, o);
      const std::string all = ran.out + ran.err;
      // Ended by its own exit, never by an abort or the test's bound.
      EXPECT_TRUE(ran.status == 0 || ran.status == 1) << ran.status << "\n" << all.substr(0, 4000);
      if (c.what == What::OutputPastCap) {
        // The step's failure, as its run's records keep it.
        std::string records;
        const std::string runs = p.home + "/" + product + "/jobs/runs";
        if (fs::is_directory(runs))
          for (const auto& e : fs::recursive_directory_iterator(runs))
            if (e.is_regular_file() && e.path().extension() == ".json")
              records += testsupport::read_file(e.path().string());
        EXPECT_EQ(ran.status, 1) << all.substr(0, 4000);
        EXPECT_NE(
            records.find("Provider task tasks failed: it wrote more than 16777216 bytes to its standard "
                         "output and was ended"),
            std::string::npos)
            << records.substr(0, 4000);
        co_return;
      }
      std::size_t lines = 0;
      std::istringstream in(all);
      for (std::string line; std::getline(in, line);)
        if (line.find(named) != std::string::npos && line.find("passed over") != std::string::npos) ++lines;
      EXPECT_EQ(lines, 1u) << all.substr(0, 4000);
      if (c.what == What::SkillLinkOut)
        for (const auto& request : model.requests())
          EXPECT_EQ(request.body.find("a secret skill"), std::string::npos);
    });
  }
}

}  // namespace
}  // namespace provider_task_links_e2e

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
