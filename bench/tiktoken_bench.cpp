// Token counting with the cl100k_base encoding: a corpus of mixed prose and code, on one thread and on
// several (the file named by TARNWICK_TIKTOKEN_CORPUS, else a built-in 10 MB mix), long runs of one
// character, building the encoding, and the counter's memo on a repeated request. bench/tiktoken_js.sh runs
// the corpus case side by side with the npm package js-tiktoken.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/tiktoken/tiktoken.hpp"
#include "token_counter/token_counter.hpp"

namespace {

using internal::tiktoken::cl100k_base;

std::string builtin_corpus() {
  const std::string prose =
      "The context window is a budget: every message, tool result and definition spends part of it. When a "
      "conversation grows past the limit, the oldest tool outputs are cleared first, because the model can "
      "ask for them again. Numbers like 1234567 and dates like 2024-06-01 split into groups of digits; "
      "contractions such as don't, we'll and it's keep their apostrophe. Caf\xC3\xA9 na\xC3\xAFve "
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n\n";
  const std::string code =
      "static int count_lines(const std::string& text) {\n"
      "    int n = 0;\n"
      "    for (char c : text)\n"
      "        if (c == '\\n') ++n;   // one per line feed\n"
      "    return n;\n"
      "}\n\n"
      "def parse(args):\n    if not args:\n        raise ValueError(\"no arguments\")\n    return {k: v for "
      "k, v in args}\n\n";
  std::string out;
  unsigned seed = 7;
  while (out.size() < 10'000'000) {
    seed = seed * 1103515245u + 12345u;
    out += (seed >> 16) % 2 ? prose : code;
  }
  return out;
}

const std::string& corpus() {
  static const std::string text = [] {
    if (const char* path = std::getenv("TARNWICK_TIKTOKEN_CORPUS")) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      return s.str();
    }
    return builtin_corpus();
  }();
  return text;
}

// Counting the corpus on one thread (args: 1), as the anchor does, and on as many as the counter picks (0).
void Corpus(benchmark::State& state) {
  const auto& text = corpus();
  const auto& encoding = cl100k_base();
  auto threads = static_cast<unsigned>(state.range(0));
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = encoding.count(text, threads);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(Corpus)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void Run(benchmark::State& state, char c, std::size_t n) {
  std::string text(n, c);
  const auto& encoding = cl100k_base();
  for (auto _ : state) benchmark::DoNotOptimize(encoding.count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK_CAPTURE(Run, spaces_100k, ' ', 100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Run, equals_1MB_line, '=', 1'000'000)->Unit(benchmark::kMillisecond);

// What the first count in a process pays once.
void BuildEncoding(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(internal::tiktoken::build_cl100k_base());
}
BENCHMARK(BuildEncoding)->Unit(benchmark::kMillisecond);

// A request whose messages were all counted before: only hashing and look-ups.
void CounterRepeatedRequest(benchmark::State& state) {
  namespace oa = transport;
  token_counter::Counter counter{internal::pino::Logger()};
  std::vector<oa::ChatCompletionMessageParam> messages;
  const auto& text = corpus();
  for (std::size_t at = 0; at < text.size(); at += 100'000)
    messages.push_back(oa::tool_message(text.substr(at, 100'000), "call_" + std::to_string(at)));
  benchmark::DoNotOptimize(counter.count_messages(messages));
  for (auto _ : state) benchmark::DoNotOptimize(counter.count_messages(messages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(CounterRepeatedRequest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
