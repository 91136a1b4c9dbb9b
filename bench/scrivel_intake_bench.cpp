// 1,000 commands posted over one keep-alive connection to one coding session of the daemon, in-process,
// against the anchor of the same durable work done directly: for each command its command record and its
// queued event appended to the journal and the snapshot session.json written. The daemon's log lines go to
// /dev/null while measuring.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/http/client.hpp"
#include "platform/json/value.hpp"
#include "quiet_stdout.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/intake/command_intake.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/locked_file.hpp"
#include "scrivel/session/snapshot.hpp"
#include "support/run.hpp"

namespace {

namespace json = platform::json;
// Both benchmarks loop this many times per iteration and report it as items, so their items per
// second can be compared directly.
constexpr int kCommands = 1000;

// Both benchmarks build their input here, so the daemon and the direct path handle equal commands.
// The command id comes from the index, which makes it unique within a session but repeated in the
// next one.
json::object command_body(const std::string& session, const std::string& book, int i) {
  return {{"protocol", "scrivel.v1"},
          {"session_id", session},
          {"book_root", book},
          {"model", "fake/m"},
          {"text", "Fix the failing test number " + std::to_string(i)},
          {"packet", {{"command_id", "c" + std::to_string(i)}, {"workspace_id", "w1"}}}};
}

// Posts strictly one after another: the body of a reply is read to its end before the next post,
// which leaves the connection free for reuse. A status other than 202 throws, so a refused command
// can't be timed as an accepted one.
platform::Task<void> post_all(int port, std::string session, std::string book) {
  platform::http::Client client("http://127.0.0.1:" + std::to_string(port));
  for (int i = 0; i < kCommands; ++i) {
    auto response = co_await client.post_json("/v1/code/sessions/" + session + "/commands",
                                              command_body(session, book, i));
    co_await response.text();
    if (response.status() != 202) throw std::runtime_error("status " + std::to_string(response.status()));
  }
}

// The session and book are taken by value and live in the coroutine frame. The daemon is a
// reference and must outlive the task, which holds because the caller blocks until it has
// finished.
platform::Task<void> serve_while_posting(scrivel::Daemon& daemon, std::string session, std::string book) {
  platform::TaskGroup server;
  // The lambda takes the daemon as a parameter instead of capturing it: the closure is a temporary
  // that dies with this statement, while the coroutine keeps its own copy of the parameter.
  server.spawn([](scrivel::Daemon& d) -> platform::Task<void> { co_await d.serve(); }(daemon));
  co_await post_all(daemon.port, std::move(session), std::move(book));
  // Cancelled after the last reply has been read, then awaited, so serve has ended before the next
  // iteration calls it again on the same daemon.
  server.cancel();
  co_await server.wait();
}

void CommandsOverHttp(benchmark::State& state) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/.ostrane/products/tarnwick");
  testsupport::write_file(dir.path() + "/.ostrane/products/tarnwick/providers.json",
                          R"({"providers":{"fake":{"baseUrl":"http://127.0.0.1:9","apiKey":"k",)"
                          R"("models":[{"id":"m"}]}}})");
  testsupport::write_file(dir.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                          R"({"daemon":{"allow_other_users":true}})");
  // Declared before the daemon and so destroyed after it: output printed while the daemon shuts
  // down is silenced too.
  bench::QuietStdout quiet;
  auto daemon =
      platform::block_on(scrivel::Daemon::create("/proc/self/exe", 0, dir.path(), dir.path(), dir.path()));
  const std::string book = dir.path() + "/books/b1";
  int round = 0;
  // A new session per iteration (s0, s1, ...) keeps one iteration's commands out of the journal of
  // the next.
  for (auto _ : state) platform::block_on(serve_while_posting(*daemon, "s" + std::to_string(round++), book));
  state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(CommandsOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

platform::Task<void> append_all(std::string session, std::string book) {
  scrivel::ScrivelSessionBinding binding{session, book};
  for (int i = 0; i < kCommands; ++i) {
    auto body = command_body(session, book, i);
    auto id = "c" + std::to_string(i);
    co_await scrivel::append_session_journal(book, session, "command",
                                             scrivel::command_record(body, binding, 1000 + i));
    co_await scrivel::append_session_journal(
        book, session, "event",
        scrivel::scrivel_event(session, id, "runtime", "command.queued_for_runtime_turn",
                               "Scrivel command queued for native runtime turn", "queued",
                               "Queued `prompt` for Tarnwick native runtime-turn execution without spawning "
                               "a generic task.",
                               1000 + i));
    // The counters are updated before the snapshot is built, so it describes the command just
    // journaled. With two records per command, the count passed is 2 after the first command and
    // 2000 after the last.
    binding.command_count = i + 1;
    binding.last_command_id = id;
    co_await scrivel::write_locked_file(scrivel::session_snapshot_path(book, session),
                                        json::write_pretty(scrivel::session_snapshot(binding, 2 * (i + 1))));
  }
}

void DirectAppendsAndSnapshots(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string book = dir.path() + "/books/b1";
  int round = 0;
  for (auto _ : state) platform::block_on(append_all("s" + std::to_string(round++), book));
  state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(DirectAppendsAndSnapshots)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
