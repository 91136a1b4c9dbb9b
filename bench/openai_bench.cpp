// Stream assembly of long replies, and one streamed completion through the OpenAI-compatible transport
// against a loopback fake provider, next to the same exchange made with the bare HTTP client (the server's
// and the client's own time), so that the difference is the transport's cost.

#include <benchmark/benchmark.h>

#include <memory>

#include "platform/http/client.hpp"
#include "support/provider_env.hpp"
#include "transport/builder.hpp"
#include "transport/chat.hpp"
#include "transport/chunk_reader.hpp"

namespace {

using namespace transport;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

std::vector<std::string> chunk_lines(int n) {
  std::vector<std::string> lines;
  lines.reserve(n);
  for (int i = 0; i < n; ++i)
    lines.push_back(
        R"(data: {"id":"c","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"tok)" +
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

// The two halves of reading a chunk line: parsing its JSON text, and decoding the parsed value.
void BM_ChunkParseOnly(benchmark::State& state) {
  auto lines = chunk_lines(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (const auto& l : lines)
      benchmark::DoNotOptimize(platform::json::parse(std::string_view(l).substr(6), 1024));
}
BENCHMARK(BM_ChunkParseOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ChunkDecodeOnly(benchmark::State& state) {
  std::vector<platform::json::value> values;
  for (const auto& l : chunk_lines(static_cast<int>(state.range(0))))
    values.push_back(platform::json::parse(std::string_view(l).substr(6), 1024));
  for (auto _ : state)
    for (const auto& v : values) benchmark::DoNotOptimize(ChatCompletionChunk::from_json(v));
}
BENCHMARK(BM_ChunkDecodeOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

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

// A fake provider answering every request with a 20-chunk stream, alive across iterations.
struct Provider {
  support::TempHome home;
  std::unique_ptr<FakeHttpServer> server;
  Provider() {
    std::vector<std::string> chunks;
    for (int i = 0; i < 20; ++i)
      chunks.push_back(
          R"({"id":"c","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"word "}}]})");
    auto body = support::sse_chunks(chunks);
    platform::block_on([](Provider& p, std::string body) -> platform::Task<void> {
      p.server = std::make_unique<FakeHttpServer>();
      p.server->set_default(FakeReply::sse({std::move(body)}));
      co_return;
    }(*this, body));
  }
  ~Provider() { platform::block_on(server->stop()); }
};

// The bare exchange: POST, then every line of the streamed body, with the platform client.
void BM_LoopbackStreamBareClient(benchmark::State& state) {
  Provider p;
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})";
  auto exchange = [&]() -> platform::Task<std::size_t> {
    platform::http::Client client(p.server->url(),
                                  {{"Content-Type", "application/json"}, {"Connection", "close"}});
    auto response = co_await client.request(platform::http::Method::Post, "/v1/chat/completions", body);
    std::size_t lines = 0;
    while (co_await response.read_line()) ++lines;
    co_return lines;
  };
  for (auto _ : state) benchmark::DoNotOptimize(platform::block_on(exchange()));
}
BENCHMARK(BM_LoopbackStreamBareClient)->Unit(benchmark::kMicrosecond);

// The same exchange as one streamed completion through chat_with_text_deltas: discovery, body, chunk
// decoding, delta callback and assembly.
void BM_LoopbackStreamedCompletion(benchmark::State& state) {
  Provider p;
  model::Model::Args a;
  a.base_url = p.server->url() + "/v1";
  a.name = "m";
  auto model = model::Model::make(a);
  auto request = chat_completion("m", {user_message("hi")}, {.stream = true});
  std::size_t deltas = 0;
  ChatOptions o;
  o.on_text_delta = [&](std::string_view) { ++deltas; };
  for (auto _ : state) benchmark::DoNotOptimize(platform::block_on(chat_with_text_deltas(model, request, o)));
  benchmark::DoNotOptimize(deltas);
}
BENCHMARK(BM_LoopbackStreamedCompletion)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
