// The file tools on large inputs: apply_patch with 100 chunks on a 100,000-line file, and read_file of a
// 10 MB file with its token count. Anchors measured beside them: the plain read and atomic rewrite of the
// same file, GNU patch applying the equivalent unified diff, and the plain read of the 10 MB file.
#include <benchmark/benchmark.h>

#include <string>

#include "file/manager.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/run.hpp"
#include "tools/apply_patch/apply_patch.hpp"
#include "tools/read_file/read_file.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"

namespace {

namespace json = platform::json;

constexpr int kLines = 100'000;
constexpr int kChunks = 100;

std::string line_text(int n, bool changed) {
  return (changed ? "changed line " : "line ") + std::to_string(n) +
         ": the quick brown fox jumps over the lazy dog";
}

std::string big_file() {
  std::string out;
  for (int n = 1; n <= kLines; ++n) out += line_text(n, false) + "\n";
  return out;
}

// A patch changing one line in every 1000, with three lines of context on each side; `forward` changes the
// plain lines, otherwise the changed ones back.
std::string v4a_patch(bool forward) {
  std::string out = "*** Begin Patch\n*** Update File: big.txt\n";
  for (int c = 0; c < kChunks; ++c) {
    int target = c * (kLines / kChunks) + 500;
    out += "@@\n";
    for (int n = target - 3; n < target; ++n) out += " " + line_text(n, false) + "\n";
    out += "-" + line_text(target, !forward) + "\n+" + line_text(target, forward) + "\n";
    for (int n = target + 1; n <= target + 3; ++n) out += " " + line_text(n, false) + "\n";
  }
  return out + "*** End Patch";
}

std::string unified_diff(bool forward) {
  std::string out = "--- a/big.txt\n+++ b/big.txt\n";
  for (int c = 0; c < kChunks; ++c) {
    int target = c * (kLines / kChunks) + 500;
    out += "@@ -" + std::to_string(target - 3) + ",7 +" + std::to_string(target - 3) + ",7 @@\n";
    for (int n = target - 3; n < target; ++n) out += " " + line_text(n, false) + "\n";
    out += "-" + line_text(target, !forward) + "\n+" + line_text(target, forward) + "\n";
    for (int n = target + 1; n <= target + 3; ++n) out += " " + line_text(n, false) + "\n";
  }
  return out;
}

void BM_ApplyPatch100ChunksOn100kLines(benchmark::State& state) {
  testsupport::TempDir ws;
  testsupport::write_file(ws.file("big.txt"), big_file());
  auto tool = tools::apply_patch::create(ws.path()).to_agent_tool();
  json::value there = json::object{{"patch", v4a_patch(true)}};
  json::value back = json::object{{"patch", v4a_patch(false)}};
  bool forward = true;
  for (auto _ : state) {
    tool::AgentResult r = platform::block_on(tool.call(forward ? there : back));
    if (!r.ok()) state.SkipWithError(r.failure().message.c_str());
    forward = !forward;
  }
}
BENCHMARK(BM_ApplyPatch100ChunksOn100kLines)->Unit(benchmark::kMillisecond);

// The floor under any update: reading the file and replacing it atomically.
void BM_ReadAndAtomicRewrite100kLines(benchmark::State& state) {
  testsupport::TempDir ws;
  testsupport::write_file(ws.file("big.txt"), big_file());
  for (auto _ : state) {
    platform::block_on([&]() -> platform::Task<void> {
      std::string text =
          co_await trelmont::fsx::read_record_file(ws.file("big.txt"), trelmont::fsx::kRecordFileMaxBytes);
      co_await trelmont::fsx::write_atomic_no_follow(ws.file("big.txt"), std::move(text));
    }());
  }
}
BENCHMARK(BM_ReadAndAtomicRewrite100kLines)->Unit(benchmark::kMillisecond);

void BM_GnuPatch100ChunksOn100kLines(benchmark::State& state) {
  testsupport::TempDir ws;
  testsupport::write_file(ws.file("big.txt"), big_file());
  std::string there = unified_diff(true), back = unified_diff(false);
  bool forward = true;
  for (auto _ : state) {
    testsupport::RunResult r =
        testsupport::run({"patch", "--batch", "--fuzz=0", "-s", "-p1", "-d", ws.path()},
                         {.env = {}, .cwd = "", .input = forward ? there : back});
    if (r.status != 0) state.SkipWithError(r.err.c_str());
    forward = !forward;
  }
}
BENCHMARK(BM_GnuPatch100ChunksOn100kLines)->Unit(benchmark::kMillisecond);

// About 10 MB of prose and code.
std::string ten_megabytes() {
  const std::string pieces[] = {
      "The quick brown fox jumps over the lazy dog, and then it rests for a while. ",
      "Caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 in 2024-12-21 at 10:45. ",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0 ",
      "    for (int i = 0; i < count; ++i) { total += values[i] * 3; }\n",
      "fn main() { println!(\"hello, {}\", name); }\n",
  };
  std::string out;
  unsigned seed = 7;
  while (out.size() < 10 * 1000 * 1000) {
    seed = seed * 1103515245u + 12345u;
    out += pieces[(seed >> 16) % 5];
  }
  return out;
}

void BM_ReadFile10MBWithTokenCount(benchmark::State& state) {
  testsupport::TempDir ws;
  testsupport::write_file(ws.file("big.txt"), ten_megabytes());
  auto tool = tools::read_file::create(file::manager(ws.path())).to_agent_tool();
  (void)tools::read_file::count_file_tokens("warm up the encoding");
  json::value args = json::object{{"path", "big.txt"}};
  for (auto _ : state) {
    tool::AgentResult r = platform::block_on(tool.call(args));
    // The file is far above the cap, so the answer is the size failure, after the full read and count.
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000'000);
}
BENCHMARK(BM_ReadFile10MBWithTokenCount)->Unit(benchmark::kMillisecond);

// The read alone (strict UTF-8 decoding included).
void BM_ReadOnly10MB(benchmark::State& state) {
  testsupport::TempDir ws;
  testsupport::write_file(ws.file("big.txt"), ten_megabytes());
  for (auto _ : state)
    benchmark::DoNotOptimize(platform::block_on(
        trelmont::fsx::read_record_file(ws.file("big.txt"), trelmont::fsx::kRecordFileMaxBytes)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000'000);
}
BENCHMARK(BM_ReadOnly10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
