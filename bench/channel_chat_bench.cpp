// 1,000 chat messages handed to the gateway's message handler through a test channel, each answered by an
// agent turn against a loopback fake model with a fixed reply, next to 1,000 sequential curl calls to the
// same fake model: what the gateway adds to a model round trip (agent set-up, conversation and session
// saves). Each message comes from its own chat, so every turn starts a conversation of one exchange.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agent/testing.hpp"
#include "conversation/manager.hpp"
#include "elapsed.hpp"
#include "gateway/server/core/gateway.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/atomic.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using platform::Task;
using testsupport::FakeHttpServer;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 1000;

struct Env {
  support::TempHome home;
  testsupport::TempDir work;
  void configure(FakeHttpServer& s) const {
    const auto product = home.path() + "/.ostrane/products/tarnwick";
    support::write_fake_provider(home.path(), s.url() + "/v1");
    support::write_file(product + "/tarnwick.json",
                        R"({"agents":{"defaults":{"model":{"primary":"fake/m"}}}})");
    s.set_default(agent::testing::text_reply({"Fixed ", "reply."}));
  }
};

void BM_ChannelMessagesThroughTheGateway(benchmark::State& state) {
  for (auto _ : state) {
    Env env;
    double ms = 0;
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      env.configure(s);
      gateway::server::GatewayOptions o;
      o.port = 0;
      o.home = env.home.path();
      o.cwd = env.work.path();
      o.logger = internal::pino::Logger();
      auto gw = co_await gateway::server::Gateway::create(std::move(o));
      gateway::server::PersistedChannelState open{"weixin", channel::default_config(), {}};
      open.config.accounts["acct"] = boost::json::object{{"dm_policy", "open"}};
      gw->channel_state().put(open);
      const auto start = Clock::now();
      for (int n = 0; n < kMessages; ++n) {
        channel::Message m;
        m.id = "m" + std::to_string(n);
        m.chat_id = "chat-" + std::to_string(n);
        m.text = "hello";
        auto reply = co_await gw->chat_http().handle_message("weixin", "acct", std::move(m));
        if (reply.text != "Fixed reply.") throw platform::Failure("unexpected reply: " + reply.text);
      }
      ms = bench::ms_since(start);
    });
    state.counters["total_ms"] = ms;
    state.counters["per_message_ms"] = ms / kMessages;
  }
}

void BM_SequentialCurlToTheFakeModel(benchmark::State& state) {
  for (auto _ : state) {
    double ms = 0;
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      s.set_default(agent::testing::text_reply({"Fixed ", "reply."}));
      const std::string url = s.url() + "/v1/chat/completions";
      const auto start = Clock::now();
      co_await platform::run_blocking_void([&url] {
        for (int n = 0; n < kMessages; ++n) {
          auto r = testsupport::run({"curl", "-s", "-X", "POST", "--data-binary",
                                     R"({"model":"m","messages":[{"role":"user","content":"hello"}]})", url});
          if (r.out.find("reply.") == std::string::npos)
            throw platform::Failure("unexpected answer: " + r.out);
        }
      });
      ms = bench::ms_since(start);
    });
    state.counters["total_ms"] = ms;
    state.counters["per_message_ms"] = ms / kMessages;
  }
}

// One chat of 2,000 messages: the process's CPU time per turn over messages 1-500 and over 1,501-2,000, and
// their ratio. What a turn sends is bounded by the context pruning, so the work around it should not grow
// with the chat's length.
//
// The conversation file's form (its events inside the conversation's object, before its times) makes every
// save a whole-file atomic replace, flushed by the barrier at the turn's end: that part grows with the
// chat whatever the code. The benchmark measures it apart (the CPU of one replace and barrier of a file of
// the conversation's size after message 500 and after message 2,000; the turn makes one save) and gives
// the ratio without it too.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The part of cpu_ms() spent in the process's own code (the rest is the kernel's: mostly the file writes).
double user_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3;
}

// The size of the one conversation file under `home`.
std::uintmax_t conversation_bytes(const std::string& home) {
  for (const auto& entry : std::filesystem::directory_iterator(conversation::conversation_root(home)))
    if (entry.path().extension() == ".json") return entry.file_size();
  return 0;
}

// The CPU milliseconds of one whole-file record replace of `bytes` bytes (written in 256 KiB pieces, as a
// save writes its kept texts) and the durability barrier after it, on the calling thread.
double forced_write_ms(const std::string& dir, std::uintmax_t bytes) {
  constexpr int kWrites = 20;
  const std::string piece(std::size_t{256} << 10, 'x');
  const std::string path = dir + "/forced.json";
  const double start = cpu_ms();
  for (int k = 0; k < kWrites; ++k) {
    trelmont::fsx::write_record_streamed_blocking(
        path,
        [&](const trelmont::fsx::ContentSink& sink) {
          for (std::uintmax_t at = 0; at < bytes; at += piece.size())
            sink(std::string_view(piece).substr(0, std::min<std::uintmax_t>(piece.size(), bytes - at)));
        },
        0644);
    trelmont::fsx::durability_barrier_blocking();
  }
  return (cpu_ms() - start) / kWrites;
}

// The long chat's two forms: plain messages under the default budget (pruning never clears anything, every
// request carries the whole history), or every kToolEvery-th message answered after a read_file call of a
// note, under a budget of kPrunedWindow tokens, below the system prompt's own count: context pruning clears
// every tool output as soon as it is in the history. (Pruning clears tool outputs only; the chat's messages
// stay.)
enum class LongChat { Whole, Pruned };

constexpr std::int32_t kPrunedWindow = 4000;
// Every message calling a tool would make the file pass, before the chat's end, the size whose saved texts
// the store keeps between turns (every turn would then read the whole file).
constexpr int kToolEvery = 4;
// The note the pruned chat reads: three lines, some 40 tokens.
std::string note_text() {
  std::string text;
  for (int line = 0; line < 3; ++line)
    text += "Line " + std::to_string(line) + " of the note the model reads again each turn.\n";
  return text;
}

void one_long_chat(benchmark::State& state, LongChat form) {
  constexpr int kLong = 2000;
  for (auto _ : state) {
    Env env;
    double first = 0, last = 0, last_wall = 0, first_wall = 0, first_user = 0, last_user = 0;
    std::uintmax_t bytes_500 = 0, bytes_2000 = 0;
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      env.configure(s);
      // The model is in this process too: it keeps no request body, or its memory would grow by each
      // request's size (the whole chat) and its page faults count as the gateway's CPU.
      s.keep_bodies(false);
      if (form == LongChat::Pruned) {
        support::write_fake_provider(env.home.path(), s.url() + "/v1", kPrunedWindow);
        support::write_file(env.work.path() + "/note.txt", note_text());
      }
      gateway::server::GatewayOptions o;
      o.port = 0;
      o.home = env.home.path();
      o.cwd = env.work.path();
      o.logger = internal::pino::Logger();
      auto gw = co_await gateway::server::Gateway::create(std::move(o));
      gateway::server::PersistedChannelState open{"weixin", channel::default_config(), {}};
      open.config.accounts["acct"] = boost::json::object{{"dm_policy", "open"}};
      gw->channel_state().put(open);
      double cpu_start = 0, user_start = 0;
      auto wall_start = Clock::now();
      for (int n = 0; n < kLong; ++n) {
        if (n == 0 || n == kLong - 500) {
          cpu_start = cpu_ms();
          user_start = user_cpu_ms();
          wall_start = Clock::now();
        }
        if (form == LongChat::Pruned && n % kToolEvery == 0) {
          s.push(agent::testing::tool_reply(
              {{"call-" + std::to_string(n), "read_file", R"({"path":"note.txt"})"}}));
        }
        channel::Message m;
        m.id = "m" + std::to_string(n);
        m.chat_id = "the-chat";
        m.text = "hello number " + std::to_string(n) + ", a line of an ordinary chat message";
        auto reply = co_await gw->chat_http().handle_message("weixin", "acct", std::move(m));
        if (reply.text != "Fixed reply.") throw platform::Failure("unexpected reply: " + reply.text);
        if (n == 499) {
          first = (cpu_ms() - cpu_start) / 500;
          first_user = (user_cpu_ms() - user_start) / 500;
          first_wall = bench::ms_since(wall_start) / 500;
          bytes_500 = conversation_bytes(env.home.path());
        }
      }
      last = (cpu_ms() - cpu_start) / 500;
      last_user = (user_cpu_ms() - user_start) / 500;
      last_wall = bench::ms_since(wall_start) / 500;
      bytes_2000 = conversation_bytes(env.home.path());
    });
    // The file grows by about the same with every turn: a turn of each range writes about the size it has
    // in the range's middle (after message 250, after message 1,750). A turn saves once at its end, and in
    // the pruned chat every kToolEvery-th turn also saves after its tool round.
    const double saves = form == LongChat::Pruned ? 1.0 + 1.0 / kToolEvery : 1.0;
    const double write_first = saves * forced_write_ms(env.work.path(), bytes_500 / 2);
    const double write_last = saves * forced_write_ms(env.work.path(), bytes_2000 / 8 * 7);
    state.counters["cpu_ms_per_turn_1_500"] = first;
    state.counters["cpu_ms_per_turn_1501_2000"] = last;
    state.counters["wall_ms_per_turn_1_500"] = first_wall;
    state.counters["wall_ms_per_turn_1501_2000"] = last_wall;
    state.counters["ratio"] = last / first;
    state.counters["user_cpu_ms_per_turn_1_500"] = first_user;
    state.counters["user_cpu_ms_per_turn_1501_2000"] = last_user;
    state.counters["file_bytes_after_500"] = static_cast<double>(bytes_500);
    state.counters["file_bytes_after_2000"] = static_cast<double>(bytes_2000);
    state.counters["forced_write_ms_1_500"] = write_first;
    state.counters["forced_write_ms_1501_2000"] = write_last;
    state.counters["ratio_without_forced_write"] = (last - write_last) / (first - write_first);
  }
}

void BM_OneLongChatThroughTheGateway(benchmark::State& state) { one_long_chat(state, LongChat::Whole); }
void BM_OneLongPrunedChatThroughTheGateway(benchmark::State& state) {
  one_long_chat(state, LongChat::Pruned);
}

BENCHMARK(BM_ChannelMessagesThroughTheGateway)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneLongChatThroughTheGateway)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneLongPrunedChatThroughTheGateway)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialCurlToTheFakeModel)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

BENCHMARK_MAIN();
