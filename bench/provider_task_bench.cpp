// One provider-task step end to end (provider resolution from the book's manifest, the provider's `tasks`
// and `context` sub-commands, skills and prompts, a scripted model reply that parses at once, alignment
// with the workspace, the result file and the `persist` sub-command), against a shell script that runs the
// same three sub-commands of the same fake provider one after another. Goal: the step within 1.3x of the
// script's wall time, so the step's own work stays small beside the three provider processes it starts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "job/provider_task/runner.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;

// Answers tasks/context with canned JSON and, for persist, copies the result file it was given.
constexpr std::string_view kProvider = R"(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do last=$a; done
for a in "$@"; do case "$a" in
  tasks) cat "$dir/tasks.json"; exit 0 ;;
  context) cat "$dir/context.json"; exit 0 ;;
  persist) cp "$last" "$dir/persisted.json"; cat "$dir/outcome.json"; exit 0 ;;
esac; done
exit 9
)";

constexpr std::string_view kReply =
    R"({"task_id":"t1","summary":"Materialised the reef page","artifacts":["wiki/sources/reef.md"],)"
    R"("memory_candidates":[],"requires_review":false,"notify_vellmar":false})";

// A suite with the book "reef", its registered fake provider and the three-call script.
struct Suite {
  testsupport::TempDir t;
  std::string book = t.file("books/reef");
  std::string bin = t.file("bin");

  Suite() {
    fs::create_directories(book + "/wiki/sources");
    fs::create_directories(book + "/.ostrane");
    fs::create_directories(bin);
    fs::create_directories(t.file("home"));
    testsupport::write_file(book + "/wiki/sources/reef.md", "# Reef\n");
    testsupport::write_file(bin + "/provider.sh", std::string(kProvider), 0755);
    testsupport::write_file(
        bin + "/tasks.json",
        R"({"goal_id":"g1","goal":"Refresh","summary":"s","tasks":[{"id":"t1","title":"Own",)"
        R"("kind":"source_materialize","prompt":"Write the reef page","priority":1,)"
        R"("requires_review":false,"target_pages":["wiki/sources/reef.md"]}]})");
    testsupport::write_file(
        bin + "/context.json",
        R"({"book_id":"reef","workspace_root":"","task_id":"t1","prompt":"Write it","policy":[],)"
        R"("routines":[],"skill_paths":[],"context_pages":["wiki/index.md"],"active_memory":[],)"
        R"("user_memory":[],"working_memory":[],"memory_summary":"","output_contract":["JSON"]})");
    testsupport::write_file(bin + "/outcome.json",
                            R"({"log_path":"log/1.md","updated_pages":["wiki/sources/reef.md"],)"
                            R"("review_queued":false,"notify_vellmar":false,"evidence_id":"E1"})");
    testsupport::write_file(bin + "/result.json", std::string(kReply));
    testsupport::write_file(book + "/.ostrane/resource-providers.json",
                            R"([{"name":"reef-wiki","kind":"extension","metadata":{"command":")" + bin +
                                R"(/provider.sh","workspace_root":")" + book + R"("}}])");
    // The same argument vectors as the step's, one process after another.
    testsupport::write_file(bin + "/three.sh",
                            "#!/bin/sh\nset -e\np=\"" + bin + "/provider.sh\"\nroot=\"" + book +
                                "\"\n\"$p\" wiki book tasks \"$root\" 'Refresh the reef book' >/dev/null\n"
                                "\"$p\" wiki book context \"$root\" 'Refresh the reef book' --task t1 "
                                ">/dev/null\n\"$p\" wiki book persist \"$root\" \"" +
                                bin + "/result.json\" >/dev/null\n",
                            0755);
  }

  job::AnalysisRequest request() const {
    job::AnalysisRequest r;
    r.run_id = "run-1";
    r.step_id = "s1";
    r.step_prompt = "Refresh the reef book";
    r.prompt = r.step_prompt;
    r.cwd = book;
    r.home = t.file("home");
    r.execution_mode = "provider";
    r.metadata = boost::json::object{{"extension_task_id", "t1"}};
    return r;
  }
};

platform::Task<job::AnalysisOutcome> scripted_model(job::AnalysisRequest /*request*/) {
  co_return job::AnalysisExecution{.model = "bench", .content = std::string(kReply)};
}

void BM_ProviderTaskStep(benchmark::State& state) {
  Suite suite;
  auto request = suite.request();
  for (auto _ : state) {
    auto out = platform::block_on(job::run_provider_task_analysis_runner(request, scripted_model));
    if (!out.ok()) {
      state.SkipWithError(out.text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ProviderTaskStep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreeSubcommandsFromAScript(benchmark::State& state) {
  Suite suite;
  for (auto _ : state) {
    auto out = testsupport::run({suite.bin + "/three.sh"});
    if (out.status != 0) {
      state.SkipWithError(("script failed: " + out.err).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ThreeSubcommandsFromAScript)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
