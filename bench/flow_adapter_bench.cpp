// flow-adapter execute with one accepted trial beside `tarnwick exec` of the same prompt against the same
// loopback fake provider (goal: within 1.5x), and the output digest of a 200 MiB artifact beside sha256sum of
// the same file (goal: within 1.3x).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "cmd/main/flow_adapter/flow_adapter.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/fake_http.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// The benchmark bodies are lambda coroutines handed to with_fake_server, which owns and awaits each one.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

// Times two pairs: the artifact digest against sha256sum on one large file, and the flow adapter
// against a plain exec run. The large file is written once per process and shared by the first
// pair. The second pair shares one routine that prepares a workspace, queues the fake provider's
// answers, starts the command as a child process and checks its exit status; a flag picks the
// command line.
const std::string& big_artifact_dir() {
  static testsupport::TempDir dir;
  static bool made = false;
  if (!made) {
    std::ofstream out(dir.file("big.json"), std::ios::binary);
    // 200 blocks of 1 MiB make 209,715,200 bytes. The stream is closed when this block ends, so
    // the file is complete before the path is returned.
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 200; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    made = true;
  }
  return dir.path();
}

void BM_ArtifactDigest200MiB(benchmark::State& state) {
  const std::string ws = big_artifact_dir();
  for (auto _ : state) {
    std::string digest = platform::block_on(
        cmd::main::flow_adapter::artifact_digest(ws, std::vector<std::string>{"big.json"}));
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_ArtifactDigest200MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum200MiB(benchmark::State& state) {
  const std::string ws = big_artifact_dir();
  testsupport::RunOptions o;
  o.cwd = ws;
  for (auto _ : state) {
    auto r = testsupport::run({"sha256sum", "big.json"}, o);
    benchmark::DoNotOptimize(r);
  }
}
// The hashing happens in a child process, whose CPU time is not charged to the benchmark's thread,
// so wall time is the figure that counts.
BENCHMARK(BM_Sha256sum200MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Builds the answer that makes the model appear to call write_to_file: one chunk with the call,
// one with the finish reason, then the end marker. `arguments` is itself JSON text in a string, so
// a JSON `content` ends up encoded inside it once more.
FakeReply write_call(const std::string& content) {
  json::object fn{{"name", "write_to_file"},
                  {"arguments", json::write(json::object{{"path", "a.json"}, {"content", content}})}};
  json::object call{{"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", fn}};
  return FakeReply::sse({testsupport::chat_chunk(json::object{{"tool_calls", json::array{call}}}),
                         testsupport::chat_chunk(json::object(), "tool_calls"), "data: [DONE]\n\n"});
}

FakeReply done() {
  return FakeReply::sse({testsupport::chat_chunk(json::object{{"content", "done"}}),
                         testsupport::chat_chunk(json::object(), "stop"), "data: [DONE]\n\n"});
}

// The product and contract ids repeat those in the request.json written below, where x.v1 is the
// requested output contract.
const char* const kDraft = R"({"product_id":"tarnwick","contract_id":"x.v1"})";

// Runs `args` (the flow adapter or exec) once per iteration against a fresh script of the fake.
void run_against_fake(benchmark::State& state, bool flow) {
  testsupport::TempDir home, work;
  std::string ws = work.path() + "/ws";
  fs::create_directories(ws);
  fs::create_directories(home.path() + "/.ostrane/products/tarnwick");
  testsupport::write_file(ws + "/request.json",
                          R"({"request_id":"q","run_id":"r","attempt_id":"a","idempotency_key":"k",)"
                          R"("product_id":"tarnwick","created_at":"t","output_contracts":["x.v1"]})");
  testsupport::write_file(ws + "/prompt.txt", "write a.json");
  support::with_fake_server([&](FakeHttpServer& s) -> platform::Task<void> {
    support::write_fake_provider(home.path(), s.url() + "/v1");
    testsupport::RunOptions o;
    // Points the child at the temporary home, where the fake provider's settings were just
    // written, instead of the user's own.
    o.env["HOME"] = home.path();
    o.env["CI"] = std::nullopt;
    o.cwd = work.path();
    o.timeout_ms = 30000;
    int n = 0;
    for (auto _ : state) {
      // A fresh attempt each time: the file tool appends to a draft a previous run left in the capsule.
      state.PauseTiming();
      // Neither path exists on the first iteration; both calls accept that and simply remove
      // nothing.
      fs::remove_all(ws + "/.ostrane");
      fs::remove(ws + "/a.json");
      state.ResumeTiming();
      // Two answers are queued per run: the first asks for the file to be written, the second ends
      // the conversation once the tool result has been sent back.
      s.push(write_call(kDraft));
      s.push(done());
      std::vector<std::string> args;
      if (flow)
        args = {"flow-adapter", "execute",     "--workspace", ws,       "--request",  "request.json",
                "--result",     "result.json", "--model",     "fake/m", "--artifact", "a.json"};
      else
        args = {"exec",
                "--model",
                "fake/m",
                "--prompt-file",
                "ws/prompt.txt",
                "--log-file",
                "logs/" + std::to_string(n++) + ".jsonl"};
      // Waiting for the child blocks a thread, so it is done on a worker and the coroutine's loop
      // stays free meanwhile. The lambda holds its own copies of the arguments and options.
      auto r = co_await platform::run_blocking([args, o] { return testsupport::run_tarnwick(args, o); });
      // A failed run must not pass as a fast one, so the error carries the child's output and the
      // number of requests the fake has seen.
      if (r.status != 0)
        state.SkipWithError(("exit " + std::to_string(r.status) + ": " + r.out + r.err + " requests " +
                             std::to_string(s.requests().size()))
                                .c_str());
    }
  });
}

void BM_FlowAdapterExecuteOneTrial(benchmark::State& state) { run_against_fake(state, true); }
BENCHMARK(BM_FlowAdapterExecuteOneTrial)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExecSamePrompt(benchmark::State& state) { run_against_fake(state, false); }
BENCHMARK(BM_ExecSamePrompt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

BENCHMARK_MAIN();
