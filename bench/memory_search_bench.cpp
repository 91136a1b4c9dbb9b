// MemoryService::search of a three-term query over 20,000 memories of about 1 KB each, beside `grep -ciF`
// for the same three terms over the memories.json the store loaded (one line), and over the same records
// written one per line (where grep has to look at every record, as the search does). Goal: the search within
// 2x of grep's wall time per query, warm cache.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "job/memory/service.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

constexpr int kMemories = 20000;
constexpr std::size_t kContentBytes = 1024;
constexpr const char* kQuestion = "Deploy staging rollback";

struct Fixture {
  testsupport::TempDir dir;
  std::unique_ptr<job::SystemStore> store;
  std::string lines_file;
};

std::string word(std::mt19937& random) {
  static const char* const kWords[] = {
      "alpha",   "bravo",  "charlie", "delta",    "echo",   "foxtrot", "golf",   "hotel",  "india",  "juliet",
      "kilo",    "lima",   "mike",    "november", "oscar",  "papa",    "quebec", "romeo",  "sierra", "tango",
      "uniform", "victor", "whiskey", "xray",     "yankee", "zulu",    "report", "summary"};
  std::string w = kWords[random() % std::size(kWords)];
  w += std::to_string(random() % 997);  // many distinct words, so the query terms are rare
  return w;
}

Fixture& fixture() {
  static std::unique_ptr<Fixture> made;
  if (made) return *made;
  made = std::make_unique<Fixture>();
  std::mt19937 random(7);
  boost::json::array memories;
  std::string lines;
  for (int i = 0; i < kMemories; ++i) {
    std::string content;
    while (content.size() < kContentBytes) content += word(random) + " ";
    if (i % 50 == 0) content += "deploy ";
    if (i % 120 == 0) content += "Staging ";
    if (i % 400 == 0) content += "ROLLBACK ";
    job::MemoryRecord m;
    m.id = "memory-" + std::to_string(i);
    m.kind = "note";
    m.title = "Note " + std::to_string(i);
    m.content = std::move(content);
    m.metadata = boost::json::object{{"source", "bench"}};
    m.tags = {"bench"};
    m.scope = {"jobs"};
    boost::json::value json = m.to_json();
    lines += platform::json::write(json) + "\n";
    memories.push_back(std::move(json));
  }
  std::filesystem::create_directories(made->dir.file("jobs"));
  testsupport::write_file(made->dir.file("jobs/memories.json"),
                          platform::json::write(boost::json::object{{"memories", std::move(memories)}}));
  made->lines_file = made->dir.file("memories.lines");
  testsupport::write_file(made->lines_file, lines);
  made->store = std::make_unique<job::SystemStore>(made->dir.file("jobs"));
  platform::block_on(made->store->load());
  return *made;
}

void BM_MemorySearch(benchmark::State& state) {
  Fixture& f = fixture();
  job::MemoryService service(*f.store);
  std::size_t hits = 0;
  for (auto _ : state) {
    auto found = service.search(kQuestion, job::MemoryQuery{}, 5);
    hits = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_MemorySearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void grep_terms(benchmark::State& state, const std::string& file) {
  const std::string command = "grep -ciF -e deploy -e staging -e rollback '" + file + "' > /dev/null";
  for (auto _ : state) {
    const int status = std::system(command.c_str());
    benchmark::DoNotOptimize(status);
  }
}

void BM_GrepMemoriesJson(benchmark::State& state) {
  grep_terms(state, fixture().dir.file("jobs/memories.json"));
}
BENCHMARK(BM_GrepMemoriesJson)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepOneRecordPerLine(benchmark::State& state) { grep_terms(state, fixture().lines_file); }
BENCHMARK(BM_GrepOneRecordPerLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
