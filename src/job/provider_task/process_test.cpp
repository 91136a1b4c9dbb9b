/*
 * Drives the provider calls against a shell script in a temporary directory, so argument lists,
 * exit codes and time-outs come from real processes. Files beside the script carry both
 * directions: mode and the sub-command's JSON file steer its answer, while argv.log, cwd.log and
 * child.pid record what it saw and started. Each run overwrites argv.log, so a test must read it
 * before its next call. The last test starts one level higher and lets a delegate step find the
 * same script through a registry file.
 */
#include "job/provider_task/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "job/subplan/delegate_step.hpp"
#include "platform/json/value.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;
using testsupport::TempDir;

// A provider speaking the contract: logs its argv (one argument a line) and cwd, then answers per
// sub-command from the files beside it, or as FAKE_MODE says.
constexpr std::string_view kFakeProvider = R"(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/argv.log"
pwd > "$dir/cwd.log"
mode=$(cat "$dir/mode" 2>/dev/null)
case "$mode" in
  fail) echo 'some stdout'; echo 'boom' >&2; exit 2 ;;
  quiet) exit 3 ;;
  stdout) echo '  only stdout  '; exit 4 ;;
  sleep) sleep 180 & echo $! > "$dir/child.pid"; wait; exit 0 ;;
esac
for a in "$@"; do sub=$a; case "$a" in tasks|context|persist) break ;; esac; done
echo 'log: starting'
cat "$dir/$sub.json"
)";

// The command is put together by hand, so no registry lookup is involved. The root /ws need not
// exist: the script logs it as an argument and does not open it.
struct FakeProvider {
  TempDir dir;
  job::ProviderTaskCommand command;

  explicit FakeProvider(std::optional<std::string> prefix_json = std::nullopt) {
    std::string program = dir.path() + "/provider.sh";
    testsupport::write_file(program, std::string(kFakeProvider), 0755);
    boost::json::object metadata{{"workspace_root", "/ws"}};
    if (prefix_json) metadata["task_args_prefix"] = platform::json::parse(*prefix_json);
    command =
        job::ProviderTaskCommand{.provider = internal::resource_providers::RegisteredResourceProvider::make(
                                     "fake", std::nullopt, std::nullopt, "extension", std::nullopt,
                                     std::nullopt, std::nullopt, boost::json::value(std::move(metadata))),
                                 .program = program,
                                 .args = {"run", "pkg"},
                                 .cwd = dir.path(),
                                 .workspace_root = "/ws"};
  }
  void put(const std::string& name, const std::string& text) const {
    testsupport::write_file(dir.path() + "/" + name, text);
  }
  // A file that does not exist reads as an empty string, which the first test uses to show that no
  // process ran before its call.
  std::string read(const std::string& name) const {
    std::ifstream in(dir.path() + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

constexpr std::string_view kBatch =
    R"({"goal_id":"g1","goal":"Write it","summary":"s","tasks":[{"id":"t1","title":"T","kind":"review",)"
    R"("prompt":"p","priority":1,"requires_review":false,"target_pages":[]}]})";

TEST(ProviderTaskProcess, ArgumentVectorsWithAndWithoutPrefix) {
  FakeProvider plain;
  plain.put("context.json", R"({"book_id":"b"})");
  EXPECT_EQ(plain.read("argv.log"), "");
  // The returned context is ignored; the log is what counts. It has one argument a line, so "Write
  // it" on a single line shows that the goal reached the program unsplit.
  block_on(job::load_provider_task_context(plain.command, "Write it", "t1"));
  EXPECT_EQ(plain.read("argv.log"), "run\npkg\nwiki\nbook\ncontext\n/ws\nWrite it\n--task\nt1\n");
  // pwd ends its output with a newline, which is cut off first; both sides are made canonical
  // because the temporary directory's path may run through a link.
  EXPECT_EQ(fs::canonical(plain.read("cwd.log").substr(0, plain.read("cwd.log").size() - 1)),
            fs::canonical(plain.dir.path()));

  // The blank string and the number are both passed over, which leaves the prefix empty and brings
  // back wiki and book.
  FakeProvider blank_prefix(R"([" ", 3])");
  EXPECT_EQ(job::provider_task_argv(blank_prefix.command, "tasks", {"g"}),
            (std::vector<std::string>{"run", "pkg", "wiki", "book", "tasks", "/ws", "g"}));

  // The blanks around site are trimmed, and the one entry stands in for both defaults.
  FakeProvider site(R"([" site "])");
  site.put("tasks.json", std::string(kBatch));
  auto out = block_on(job::run_provider_task_stdout(site.command, "tasks", {"Write it"}, "tasks"));
  ASSERT_TRUE(out.ok()) << out.text();
  EXPECT_EQ(site.read("argv.log"), "run\npkg\nsite\ntasks\n/ws\nWrite it\n");
  site.put("persist.json", "{}");
  block_on(job::run_provider_task_stdout(site.command, "persist", {"/tmp/result.json"}, "persist"));
  EXPECT_EQ(site.read("argv.log"), "run\npkg\nsite\npersist\n/ws\n/tmp/result.json\n");
  // Log lines before the JSON are tolerated.
  auto batch = job::parse_provider_task_task_batch_json(out.value(), "tasks");
  // out still holds the first run's text, with the line "log: starting" ahead of the JSON.
  ASSERT_TRUE(batch.ok()) << batch.text();
  EXPECT_EQ(batch.value().tasks.at(0).id, "t1");
}

TEST(ProviderTaskProcess, FailureTexts) {
  FakeProvider p;
  struct Case {
    std::string mode, label, want;
  };
  // One case for each source of the detail: standard error wins over the "some stdout" also
  // printed, the bare status stands in when both streams are empty, and trimmed standard output is
  // used when only standard error is empty.
  const Case cases[] = {{"fail", "tasks", "Provider task tasks failed: boom"},
                        {"quiet", "context", "Provider task context failed: exit status 3"},
                        {"stdout", "persist", "Provider task persist failed: only stdout"}};
  for (const auto& c : cases) {
    p.put("mode", c.mode);
    auto out = block_on(job::run_provider_task_stdout(p.command, c.label, {}, c.label));
    ASSERT_FALSE(out.ok()) << c.mode;
    EXPECT_EQ(out.text(), c.want);
  }
  // The expected tail is taken from the parser itself, so the test fixes only the text in front of
  // it.
  EXPECT_EQ(
      job::parse_provider_task_task_batch_json("log only\n", "tasks").text(),
      "Provider task tasks returned invalid JSON: " + [] {
        try {
          platform::json::parse("log only");
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
        return std::string();
      }());
  EXPECT_EQ(job::parse_provider_task_task_batch_json(" \n", "tasks").text(),
            "Provider task tasks returned empty stdout");
  // The first task is complete and the second lacks priority; the path counts from zero, so the
  // second is /tasks/1.
  EXPECT_EQ(
      job::parse_provider_task_task_batch_json(
          R"({"goal_id":"g","goal":"G","summary":"s","tasks":[{"id":"a","title":"T","kind":"k","prompt":"p",)"
          R"("priority":1,"requires_review":true,"target_pages":[]},{"id":"b","title":"T","kind":"k",)"
          R"("prompt":"p","requires_review":true,"target_pages":[]}]})",
          "tasks")
          .text(),
      "Provider task tasks returned unexpected payload: JsonDecodeError((/tasks/1, Missing field priority))");

  auto missing = p.command;
  missing.program = p.dir.path() + "/no-such-program";
  auto launch = block_on(job::run_provider_task_stdout(missing, "tasks", {}, "tasks"));
  ASSERT_FALSE(launch.ok());
  EXPECT_TRUE(launch.text().starts_with("Failed to launch provider task tasks: ")) << launch.text();
}

TEST(ProviderTaskProcess, HungProviderIsKilledWithItsChild) {
  FakeProvider p;
  p.put("mode", "sleep");
  auto started = std::chrono::steady_clock::now();
  // In this mode the script starts a 180 second sleep in the background and waits for it. The 300
  // ms limit must end both, as stopping the shell alone would leave the sleep running.
  auto out = block_on(job::run_provider_task_stdout(p.command, "tasks", {"g"}, "tasks", 300));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.text(), "Provider task tasks failed: timed out after 300ms");
  EXPECT_LT(elapsed,
            std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));  // the child sleeps past it
  auto pid = std::stoi(p.read("child.pid"));
  // The child counts as gone when /proc has no stat line for it or shows state Z, because a killed
  // process stays listed as a zombie until it is reaped. The check polls, since the end need not
  // be visible at once.
  EXPECT_TRUE(testsupport::wait_until([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z") != std::string::npos;
  })) << "the provider's child "
      << pid << " survived";
}

TEST(ProviderTaskProcess, DelegateStepTurnsTheBatchIntoAChildProposal) {
  FakeProvider p(R"(["site"])");
  std::string book = p.dir.path() + "/books/reef";
  fs::create_directories(book + "/.ostrane");
  // Only the script's path comes from the fixture here; arguments, prefix and root are read from
  // this registry entry, which is why the log below shows run and site without pkg.
  testsupport::write_file(
      book + "/.ostrane/resource-providers.json",
      R"([{"name":"reef-wiki","kind":"extension","metadata":{"command":")" + p.command.program +
          R"(","args":["run"],"task_args_prefix":["site"],"workspace_root":")" + book + R"("}}])");
  // The review task is listed first and the gathering one second, so a proposal that kept the
  // batch order would fail the check on steps[0].
  p.put(
      "tasks.json",
      R"({"goal_id":"g1","goal":"Refresh","summary":"two","tasks":[)"
      R"({"id":"rev","title":"R","kind":"review","prompt":"p","priority":1,"requires_review":false,"target_pages":[]},)"
      R"({"id":"gat","title":"G","kind":"bootstrap_gather","prompt":"p","priority":1,"requires_review":false,"target_pages":[]}]})");
  auto config = job::SubjobStepConfig::make("Refresh the book");
  config.execution_mode = "provider";
  // Provider mode builds the steps from the batch, so this planner records a failure if it is
  // called.
  job::ProposalPlanner planner{
      .plan = [](std::string, std::string, std::optional<std::string>) -> platform::Task<job::JobProposal> {
        ADD_FAILURE() << "the planner is not asked for a provider execution";
        co_return job::JobProposal{};
      }};
  auto proposal = block_on(job::planned_subjob_proposal("Refresh the book", book, std::nullopt, config,
                                                        planner, [] { return job::JobTime{42}; }));
  ASSERT_TRUE(proposal.ok()) << proposal.text();
  EXPECT_EQ(p.read("argv.log"), "run\nsite\ntasks\n" + book + "\nRefresh the book\n");
  ASSERT_EQ(proposal.value().steps.size(), 2U);
  EXPECT_EQ(proposal.value().steps[0].metadata.at("extension_task_id").as_string(), "gat");
  EXPECT_EQ(proposal.value().steps[1].execution_target, "reef-wiki");
  EXPECT_EQ(proposal.value().created_at, 42);

  // The child step's embedded command reaches the same provider through the registry.
  auto pinned =
      block_on(job::command_for_step(book, std::nullopt, "reef-wiki", proposal.value().steps[1].metadata));
  ASSERT_TRUE(pinned.ok()) << pinned.text();
  EXPECT_EQ(pinned.value().program, p.command.program);
}

}  // namespace
