// Stream assembly of long replies and the overhead of one streamed completion through the OpenAI-compatible
// transport (over the scripted in-process connection: no network, so the figure is the transport's own cost).

#include <benchmark/benchmark.h>

#include "internal/openai/builder.hpp"
#include "internal/openai/chat.hpp"
#include "internal/openai/chunk_reader.hpp"
#include "support/provider_script.hpp"

namespace {

using namespace internal::openai;

std::vector<std::string> chunk_lines(int n) {
  std::vector<std::string> lines;
  lines.reserve(n);
  for (int i = 0; i < n; ++i)
    lines.push_back(R"(data: {"id":"c","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"tok)" +
                    std::to_string(i) + R"( "}}]})");
  return lines;
}

// Parsing and folding n streamed lines into one completion.
void BM_StreamAssembly(benchmark::State& state) {
  auto lines = chunk_lines(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ChatCompletionBuilder b;
    for (const auto& l : lines) {
      bool is_data = false;
      if (auto c = parse_chunk_line(l, is_data)) b.add_chunk(*c);
    }
    benchmark::DoNotOptimize(b.to_chat_completion());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StreamAssembly)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// Folding already decoded chunks only.
void BM_BuilderOnly(benchmark::State& state) {
  std::vector<ChatCompletionChunk> chunks;
  for (const auto& l : chunk_lines(static_cast<int>(state.range(0)))) {
    bool is_data = false;
    chunks.push_back(*parse_chunk_line(l, is_data));
  }
  for (auto _ : state) {
    ChatCompletionBuilder b;
    for (const auto& c : chunks) b.add_chunk(c);
    benchmark::DoNotOptimize(b.to_chat_completion());
  }
}
BENCHMARK(BM_BuilderOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

// One streamed completion of 20 chunks through chat_with_text_deltas.
void BM_StreamedCompletionOverhead(benchmark::State& state) {
  support::TempHome home;
  std::vector<std::string> chunks;
  for (int i = 0; i < 20; ++i)
    chunks.push_back(R"({"id":"c","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"word "}}]})");
  auto body = support::sse_chunks(chunks);
  model::Model::Args a;
  a.base_url = "http://127.0.0.1:9/v1";
  a.name = "m";
  auto model = model::Model::make(a);
  auto request = chat_completion("m", {user_message("hi")}, {.stream = true});
  support::ProviderScript script;
  script.push(200, body);
  ChatOptions o;
  o.connector = script.connector();
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::block_on(chat(model, request, o)));
  }
}
BENCHMARK(BM_StreamedCompletionOverhead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
