// Turn proofs beside the plain tools doing the same work: promoting a 1,000-file module of 1 KiB files
// (inventory with SHA-256 and copies into the book) against `cp -r` plus `sha256sum` over the same files, and
// the commit record of a 500-file change against `git add -A && git commit`. Each commit run first changes
// all 500 files (not timed); git runs with GIT_CONFIG_NOSYSTEM=1 and a temporary HOME holding an identity.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/read_model/source_inventory.hpp"
#include "scrivel/runtime/turn_commit.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// The members depend on their order: the initializer of book reads dir, so dir must stay declared
// first.
struct Module {
  testsupport::TempDir dir;
  std::string book = dir.path() + "/book";
  // Relative to book, in creation order; this is the list handed to the inventory.
  std::vector<std::string> paths;
  explicit Module(int files) {
    for (int f = 0; f < files; ++f) {
      // The files are spread over 20 directories by remainder: files 0, 20 and 40 share d0, and
      // 1000 files give 50 in each.
      auto rel = "tools/mod/src/d" + std::to_string(f % 20) + "/file" + std::to_string(f) + ".txt";
      fs::create_directories(fs::path(book + "/" + rel).parent_path());
      std::string text;
      while (text.size() < 1024) text += "line " + std::to_string(f) + " of the module source text\n";
      // Brings the file to exactly 1024 bytes with a newline at the end. For file 7, 32 lines of
      // 33 bytes make 1056, which are cut to 1023 before the newline is added.
      text.resize(1023);
      text += "\n";
      testsupport::write_file(book + "/" + rel, text);
      paths.push_back(rel);
    }
  }
};

// Built on first use and then shared. Both callers fetch it before their loop, so writing the
// files is not timed.
const Module& module() {
  static const Module m(1000);
  return m;
}

void BM_Promote1000Files(benchmark::State& state) {
  const auto& m = module();
  int n = 0;
  for (auto _ : state) {
    auto entries = platform::block_on(scrivel::runtime_turn_source_inventory(
        m.book, m.paths, "portable/app-tool/scrivel/s" + std::to_string(++n), "c1"));
    // The number must match the size given in module(); change them together.
    if (scrivel::runtime_turn_source_promoted_count(entries) != 1000)
      state.SkipWithError("not every source was promoted");
  }
}

void BM_CpAndSha256sum1000Files(benchmark::State& state) {
  const auto& m = module();
  int n = 0;
  for (auto _ : state) {
    auto to = m.dir.path() + "/copy" + std::to_string(++n);
    // Copies just the tools directory, so what promotion has written elsewhere in the book is not
    // hashed. The && lets a failed cp reach the status check, and the null-separated names pass
    // through xargs unsplit.
    auto command = "cp -r '" + m.book + "/tools' '" + to + "' && find '" + to +
                   "' -type f -print0 | xargs -0 sha256sum > /dev/null";
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp or sha256sum failed");
  }
}

// A book repository of 500 committed files; `change` rewrites all of them.
struct Repo {
  testsupport::TempDir dir;
  std::string home = dir.path() + "/home";
  std::string book = dir.path() + "/book";
  int round = 0;
  // Git needs an identity to commit, so the config file and HOME are set up before the first git
  // call. The variables are set for the whole process and inherited by git processes started
  // later, including those run through std::system.
  Repo() {
    fs::create_directories(home);
    testsupport::write_file(home + "/.gitconfig",
                            "[user]\n\tname = Bench\n\temail = bench@example.invalid\n");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    fs::create_directories(book);
    testsupport::run({"git", "-C", book, "init", "-q"});
    change();
    testsupport::run({"git", "-C", book, "add", "-A"});
    testsupport::run({"git", "-C", book, "commit", "-q", "-m", "start"});
  }
  // The round number makes the content differ from the last commit: file 3 goes from "round 1" to
  // "round 2". Without a difference git commit would find nothing to do and exit with an error.
  void change() {
    ++round;
    for (int f = 0; f < 500; ++f) {
      auto rel = "tools/mod/d" + std::to_string(f % 20) + "/file" + std::to_string(f) + ".txt";
      fs::create_directories(fs::path(book + "/" + rel).parent_path());
      testsupport::write_file(book + "/" + rel,
                              "file " + std::to_string(f) + " round " + std::to_string(round) + "\n");
    }
  }
};

// One repository for both commit benchmarks, so the second continues the history the first has
// left. It is not const because change() rewrites the work tree.
Repo& repo() {
  static Repo r;
  return r;
}

void BM_CommitRecord500Files(benchmark::State& state) {
  auto& r = repo();
  auto command = json::parse(R"({"command":"commit","text":"bench change","packet":{"command_id":"c1"}})");
  for (auto _ : state) {
    state.PauseTiming();
    r.change();
    state.ResumeTiming();
    // The verdict is read from the first result; at(0) throws if the list is empty.
    auto list = platform::block_on(scrivel::runtime_turn_commit_results("s1", r.book, command, 1));
    if (!list.at(0).at("accepted").as_bool()) state.SkipWithError("commit failed");
  }
}

void BM_GitAddCommit500Files(benchmark::State& state) {
  auto& r = repo();
  auto command = "cd '" + r.book + "' && git add -A && git commit -q -m 'bench change'";
  for (auto _ : state) {
    state.PauseTiming();
    r.change();
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("git failed");
  }
}

BENCHMARK(BM_Promote1000Files)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpAndSha256sum1000Files)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitRecord500Files)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitAddCommit500Files)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
