// A signal ends `tarnwick exec` within the bound of its end whatever the search it is running is doing: here
// a search_files walk over a checkout whose ignore rule of many stars once made each name's match take long
// on the event loop, and whose git, asked for the files it tracks, never answers (a program in PATH standing
// for git), so the walk is under way for as long as git's own bound. SIGTERM and SIGINT sent 3 s into the
// tool call end the process with 143 and 130 within the bound, not when the walk is done.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/stall_reports.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// A namespace of its own: the end-to-end tests build as unity units, whose anonymous namespaces are one.
namespace signal_end {
namespace {

using namespace testsupport::e2e;

// The ignore rule: "**/" and forty "a*" before a final "b", 84 bytes, which the ignore reader accepts and
// whose match against a long name of a's takes a long time.
std::string many_star_rule() {
  std::string rule = "**/";
  for (int i = 0; i < 40; ++i) rule += "a*";
  return rule + "b";
}

// A git checkout at `root` with the rule in its .gitignore, seven nested folders of 250-byte names and
// `files` files at the bottom, each name long and of a's.
void plant_hostile_tree(const std::string& root, int files) {
  testsupport::write_file(root + "/.gitignore", many_star_rule() + "\n");
  std::filesystem::path folder = root;
  for (int depth = 0; depth < 7; ++depth) folder /= std::string(249, 'a') + std::to_string(depth);
  std::filesystem::create_directories(folder);
  for (int i = 0; i < files; ++i)
    testsupport::write_file((folder / (std::string(200, 'a') + std::to_string(i) + ".txt")).string(), "x\n");
}

// A folder holding a `git` that never answers `ls-files` (it sleeps ten minutes, until it is ended) and runs
// the real git for everything else.
std::string plant_silent_git(const std::string& folder) {
  const std::string real = testsupport::run({"sh", "-c", "command -v git"}).out;
  const std::string bin = folder + "/bin";
  std::filesystem::create_directories(bin);
  testsupport::write_file(
      bin + "/git", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = ls-files ] && exec sleep 600; done\nexec " +
                        real.substr(0, real.find('\n')) + " \"$@\"\n");
  std::filesystem::permissions(bin + "/git", std::filesystem::perms::owner_all);
  return bin;
}

testsupport::EnvChanges child_env(const std::string& home, const std::string& git_bin = "") {
  testsupport::EnvChanges env = {{"HOME", home},
                                 {"CI", std::nullopt},
                                 {"GIT_CONFIG_NOSYSTEM", "1"},
                                 {"OPENAI_API_KEY", std::nullopt},
                                 {"OPENROUTER_API_KEY", std::nullopt},
                                 {"TARNWICK_GATEWAY_TOKEN", std::nullopt}};
  // A walk that holds the loop of the process is reported to the suite.
  testsupport::report_stalls_to_the_suite(env);
  if (!git_bin.empty()) {
    const char* path = std::getenv("PATH");
    env["PATH"] = git_bin + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }
  return env;
}

// The end's own bound is 12 s, and a hung run's margin on top: only an end that does not come reaches it.
constexpr int kEndWithinMs = 12000 + testsupport::kLoadedMachineBoundMs;

TEST(SignalEnd, ASignalEndsExecWithinItsBoundWhileASearchWalksAHostileTree) {
  const testsupport::RunTheWatchedProgram watched;
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    TempDir home, ws;
    ASSERT_EQ(
        testsupport::run({"git", "init", "-q", ws.path()}, testsupport::home_options(home.path(), ws.path()))
            .status,
        0);
    plant_hostile_tree(ws.path(), 1500);
    // One file in the index, so the walk asks git for the tracked files.
    ASSERT_EQ(testsupport::run({"git", "-C", ws.path(), "add", ".gitignore"},
                               testsupport::home_options(home.path(), ws.path()))
                  .status,
              0);
    const std::string git_bin = plant_silent_git(home.path());
    support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
      model.push(testsupport::tool_call_reply(
          "search_files", platform::json::object{{"path", "."}, {"regex", "needle"}, {"kind", "regex"}}));
      model.set_default(testsupport::text_reply("done"));
      testsupport::write_fake_providers(home.path(), model.url() + "/v1");
      testsupport::write_file(ws.file("prompt.txt"), "search");
      testsupport::Child child(
          {testsupport::tarnwick_bin(), "exec", "--model", "fake/m", "--prompt-file", "prompt.txt"},
          child_env(home.path(), git_bin), ws.path(), ws.file("out.txt"));
      // The model's first answer asks for the search; 3 s after it was asked for, the signal comes.
      (void)co_await model.wait_for_requests(1);
      co_await platform::sleep_ms(3000);
      // The walk is still under way: the model has not been asked again.
      EXPECT_EQ(model.requests().size(), 1U) << child.output();
      const auto sent = std::chrono::steady_clock::now();
      EXPECT_EQ(::kill(child.pid(), signal), 0);
      const auto status = co_await platform::run_blocking([&] { return child.wait(kEndWithinMs); });
      EXPECT_EQ(status, 128 + signal) << child.output();
      EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(kEndWithinMs));
    });
  }
}

// The signals are watched without a blocked mask: a command the model runs while exec watches them starts
// with no signal blocked, and SIGINT, SIGTERM and SIGHUP at their default action.
TEST(SignalEnd, ACommandRunWhileTheSignalsAreWatchedHasNoneBlockedOrCaught) {
  TempDir home, ws;
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    model.push(testsupport::tool_call_reply(
        "execute_command",
        platform::json::object{
            {"command", "grep -E '^Sig(Blk|Ign|Cgt):' /proc/self/status > " + ws.file("mask.txt")}}));
    model.set_default(testsupport::text_reply("done"));
    testsupport::write_fake_providers(home.path(), model.url() + "/v1");
    testsupport::write_file(ws.file("prompt.txt"), "look");
    testsupport::Child child(
        {testsupport::tarnwick_bin(), "exec", "--model", "fake/m", "--prompt-file", "prompt.txt"},
        child_env(home.path()), ws.path(), ws.file("out.txt"));
    const auto status =
        co_await platform::run_blocking([&] { return child.wait(testsupport::kLoadedMachineBoundMs); });
    EXPECT_EQ(status, 0) << child.output();
  });
  const std::string mask = testsupport::read_file(ws.file("mask.txt"));
  std::map<std::string, unsigned long long> sets;
  std::istringstream lines(mask);
  for (std::string name, value; lines >> name >> value;) sets[name] = std::stoull(value, nullptr, 16);
  ASSERT_EQ(sets.size(), 3U) << mask;
  EXPECT_EQ(sets["SigBlk:"], 0U) << mask;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const unsigned long long bit = 1ULL << (signal - 1);
    EXPECT_EQ(sets["SigIgn:"] & bit, 0U) << signal << "\n" << mask;
    EXPECT_EQ(sets["SigCgt:"] & bit, 0U) << signal << "\n" << mask;
  }
}

}  // namespace
}  // namespace signal_end
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
