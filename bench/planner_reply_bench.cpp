// Extracting the plan object from a long planner reply: the object sits behind prose and is followed by
// trailing text full of closing braces. Compared with one plain parse of the bare object; the answer size
// is doubled to show the extraction stays linear.
#include <benchmark/benchmark.h>

#include <string>

#include "job/planner/reply.hpp"
#include "platform/json/value.hpp"

namespace {

// A plan of about `bytes` bytes of JSON.
std::string plan_object(std::size_t bytes) {
  std::string steps;
  int n = 0;
  while (steps.size() < bytes) {
    if (!steps.empty()) steps += ',';
    steps += R"({"id":"s)" + std::to_string(++n) +
             R"(","title":"Step","prompt":"Compute the figures {x}.",)"
             R"("metadata":{"web_search":false}})";
  }
  return R"({"title":"Report","summary":"s","steps":[)" + steps + "]}";
}

// prose (half of `total`) + plan (`plan_bytes`) + trailing text with braces.
std::string reply(std::size_t total, std::size_t plan_bytes) {
  std::string out;
  while (out.size() < total / 2) out += "Here is my reasoning about the request, step by step. ";
  out += plan_object(plan_bytes);
  while (out.size() < total) out += " Note: use } and {} carefully } ";
  return out;
}

void BM_ExtractPlan(benchmark::State& state) {
  const std::string text = reply(static_cast<std::size_t>(state.range(0)), 64 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(job::maybe_parse_payload(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractPlan)->Arg(1 << 20)->Arg(2 << 20);

void BM_ParseBareObject(benchmark::State& state) {
  const std::string text = plan_object(64 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(platform::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBareObject);

}  // namespace

BENCHMARK_MAIN();
