// apply_patch with unified diffs beside GNU patch applying the same diff: a patchset of 200 files with 5
// hunks each, and one 10,000-line file with 500 hunks. Each run starts from a fresh copy of the files (the
// copying is not timed); `patch -p1` runs as a child process reading the diff from a file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/tools/patch.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// `files` files of `lines` distinct lines and a diff changing `hunks` evenly spaced lines of each, with
// three lines of context on either side.
struct Fixture {
  testsupport::TempDir dir;
  std::string tree;
  std::string diff;
  std::string diff_file;
  Fixture(int files, int lines, int hunks)
      : tree(dir.path() + "/tree"), diff_file(dir.path() + "/change.diff") {
    for (int f = 0; f < files; ++f) {
      auto name = "src/m" + std::to_string(f % 10) + "/file" + std::to_string(f) + ".txt";
      fs::create_directories(fs::path(tree + "/" + name).parent_path());
      auto line = [&](int l) { return "file " + std::to_string(f) + " line " + std::to_string(l) + " text"; };
      std::string text;
      for (int l = 0; l < lines; ++l) text += line(l) + "\n";
      testsupport::write_file(tree + "/" + name, text);
      diff += "--- a/" + name + "\n+++ b/" + name + "\n";
      for (int h = 0; h < hunks; ++h) {
        int at = (lines / hunks) * h + lines / hunks / 2;
        diff += "@@ -" + std::to_string(at - 2) + ",7 +" + std::to_string(at - 2) + ",7 @@\n";
        for (int l = at - 3; l < at; ++l) diff += " " + line(l) + "\n";
        diff += "-" + line(at) + "\n+" + line(at) + " changed\n";
        for (int l = at + 1; l <= at + 3; ++l) diff += " " + line(l) + "\n";
      }
    }
    testsupport::write_file(diff_file, diff);
  }
  // A fresh copy of the tree to patch.
  std::string copy(int n) const {
    auto to = dir.path() + "/run" + std::to_string(n);
    fs::remove_all(to);
    fs::copy(tree, to, fs::copy_options::recursive);
    return to;
  }
};

void engine(benchmark::State& state, const Fixture& fixture) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto book = fixture.copy(++n);
    state.ResumeTiming();
    auto result = platform::block_on(scrivel::tool_apply_patch(book, json::object{{"diff", fixture.diff}}));
    if (!result.at("ok").as_bool())
      state.SkipWithError(std::string(result.at("message").as_string()).c_str());
  }
}

void gnu_patch(benchmark::State& state, const Fixture& fixture) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto book = fixture.copy(++n);
    auto command = "cd '" + book + "' && patch -p1 -s --no-backup-if-mismatch < '" + fixture.diff_file + "'";
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("patch failed");
  }
}

const Fixture& patchset() {
  static const Fixture fixture(200, 100, 5);
  return fixture;
}

const Fixture& big_file() {
  static const Fixture fixture(1, 10000, 500);
  return fixture;
}

void BM_EnginePatchset200x5(benchmark::State& state) { engine(state, patchset()); }
void BM_GnuPatchPatchset200x5(benchmark::State& state) { gnu_patch(state, patchset()); }
void BM_EngineFile10000Lines500Hunks(benchmark::State& state) { engine(state, big_file()); }
void BM_GnuPatchFile10000Lines500Hunks(benchmark::State& state) { gnu_patch(state, big_file()); }

BENCHMARK(BM_EnginePatchset200x5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GnuPatchPatchset200x5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineFile10000Lines500Hunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GnuPatchFile10000Lines500Hunks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
