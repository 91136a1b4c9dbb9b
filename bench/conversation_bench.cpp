// Listing and loading 1,000 stored conversations (20 events each, about 6 KB a file) through a fresh store
// (empty cache), and loading them again from the cache. Anchors: reading and parsing the same files through
// the same file layer without decoding them, and the bare worker-thread round trips that the loads make.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "conversation/manager.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"

namespace {

// Measures what it costs to bring stored conversations back into memory. One shared set of files
// is saved on first use, and the timed loops then read it by different routes: through a new
// manager, through a manager that has already loaded them, through the file layer with parsing
// alone, and by decoding texts already in memory. Comparing the routes shows where the time goes.
// Each reading loop hands its running total to DoNotOptimize, so the work cannot be dropped as
// unused.
constexpr int kConversations = 1000;

// Saves through a real manager, so the measured loads decode what the manager itself writes. A
// conversation gets 1 system prompt, 6 rounds of 3 events and 1 closing event, which makes 20.
struct Fixture {
  testsupport::TempDir home;
  std::vector<std::string> files;

  Fixture() {
    platform::block_on([this]() -> platform::Task<void> {
      auto store = co_await conversation::Manager::open(std::make_shared<trelmont::uuid::CounterSource>(1),
                                                        nullptr, home.path(), internal::pino::Logger());
      for (int i = 0; i < kConversations; ++i) {
        auto c = store->new_conversation("Conversation " + std::to_string(i), std::nullopt, "/work/project",
                                         false);
        std::uint64_t n = 0;
        // One half of an event id is the conversation number, the other a running count:
        // conversation 7 uses {7, 0} to {7, 19}, so no event id comes twice in the fixture.
        auto id = [&] { return trelmont::uuid::Uuid{static_cast<std::uint64_t>(i), n++}; };
        c->add_event(event::Event(id(), 1, event::SystemPromptSet{std::string(400, 's')}));
        for (int k = 0; k < 6; ++k) {
          auto call = ai::tool_call("call_" + std::to_string(k), "read_file", R"({"path":"src/main.cpp"})");
          c->add_event(event::Event(
              id(), 2, event::UserMessage{"Please look at the file number " + std::to_string(k)}));
          c->add_event(
              event::Event(id(), 3, event::AssistantMessage{ai::usage(100, 20), {call}, "Reading it."}));
          c->add_event(event::Event(
              id(), 4,
              event::PostToolCall{call, event::ToolOutcome::result(nullptr), std::string(300, 'x')}));
        }
        c->add_event(event::Event(id(), 5, event::PostConversation{}));
        co_await store->save(*c);
        files.push_back(conversation::conversation_file(home.path(), c->id));
      }
    }());
  }
};

// Built on the first call and kept until the process ends. Google Benchmark may enter a benchmark
// function several times while it settles the iteration count, and the 1,000 saves must neither be
// repeated nor timed, so callers fetch the fixture before their loop.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Opens its own manager on each call, so nothing loaded by an earlier call helps this one. A
// non-null `keep` receives that manager together with whatever the loads left cached in it.
platform::Task<std::size_t> list_and_load(const std::string& home,
                                          std::shared_ptr<conversation::Manager>* keep) {
  auto store = co_await conversation::Manager::open(std::make_shared<trelmont::uuid::CounterSource>(1),
                                                    nullptr, home, internal::pino::Logger());
  std::size_t events = 0;
  for (const auto& id : co_await store->list()) events += (co_await store->load(id))->events().size();
  if (keep) *keep = store;
  co_return events;
}

void BM_ListAndLoad1000(benchmark::State& state) {
  auto& f = fixture();
  std::size_t events = 0;
  for (auto _ : state) events += platform::block_on(list_and_load(f.home.path(), nullptr));
  benchmark::DoNotOptimize(events);
}

void BM_LoadCached100(benchmark::State& state) {
  auto& f = fixture();
  std::shared_ptr<conversation::Manager> store;
  platform::block_on(list_and_load(f.home.path(), &store));
  auto ids = platform::block_on(store->list());
  ids.resize(100);
  // Loads the chosen 100 once more before the clock starts, so they are the latest ones loaded
  // even if the cache did not keep everything from the full pass above.
  for (const auto& id : ids) platform::block_on(store->load(id));
  std::size_t events = 0;
  for (auto _ : state) {
    events += platform::block_on([&]() -> platform::Task<std::size_t> {
      std::size_t n = 0;
      for (const auto& id : ids) n += (co_await store->load(id))->events().size();
      co_return n;
    }());
  }
  benchmark::DoNotOptimize(events);
}

void BM_AnchorReadAndParse1000(benchmark::State& state) {
  auto& f = fixture();
  std::size_t members = 0;
  for (auto _ : state) {
    members += platform::block_on([&]() -> platform::Task<std::size_t> {
      std::size_t n = 0;
      for (const auto& file : f.files)
        n += platform::json::parse(co_await trelmont::fsx::read_record_file(
                                       file, trelmont::fsx::bounds::kConversationFileBytes))
                 .as_object()
                 .size();
      co_return n;
    }());
  }
  benchmark::DoNotOptimize(members);
}

// The floor the file layer sets: a load makes two worker-thread round trips (the existence test and the
// read).
void BM_AnchorWorkerRoundTrips2000(benchmark::State& state) {
  for (auto _ : state) {
    platform::block_on([]() -> platform::Task<void> {
      for (int i = 0; i < 2 * kConversations; ++i) co_await platform::run_blocking([] {});
    }());
  }
}

// The decoding share: parsing and decoding the 1,000 file texts held in memory.
void BM_DecodeInMemory1000(benchmark::State& state) {
  auto& f = fixture();
  // Filled before the loop, so that reading the files stays out of the measured time.
  std::vector<std::string> texts;
  for (const auto& file : f.files) texts.push_back(testsupport::read_file(file));
  std::size_t events = 0;
  for (auto _ : state) {
    for (const auto& text : texts)
      events += conversation::Conversation::from_json(platform::json::parse(text), {}).events().size();
  }
  benchmark::DoNotOptimize(events);
}

BENCHMARK(BM_DecodeInMemory1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorWorkerRoundTrips2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorReadAndParse1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAndLoad1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCached100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
