// 1,000 sequential appends of 1 KiB records to one session journal, against the bare anchor: a plain
// O_APPEND write plus fsync of the same bytes in a loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/json/value.hpp"
#include "scrivel/journal/journal.hpp"
#include "support/run.hpp"

namespace {

// Times durable appends in two ways, through the session journal and as a bare write with fsync.
// Both loops make a new temporary directory per iteration, so no pass appends to the file of an
// earlier one, and that setup is part of the measured time. The items counted are appends, which
// makes the reported rate appends per second.
constexpr int kAppends = 1000;

platform::json::object payload(int i) {
  return {{"id", "e" + std::to_string(i)}, {"created_at", i}, {"text", std::string(700, 'x')}};
}

void JournalAppends(benchmark::State& state) {
  for (auto _ : state) {
    testsupport::TempDir dir;
    platform::block_on([&]() -> platform::Task<void> {
      for (int i = 0; i < kAppends; ++i)
        co_await scrivel::append_session_journal(dir.path(), "s1", "event", payload(i));
    }());
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(JournalAppends)->Unit(benchmark::kMillisecond);

void PlainAppendAndFsync(benchmark::State& state) {
  std::string line = platform::json::write(payload(0));
  // The serialized payload is shorter than 1,024 bytes, so resize pads it with spaces. The last
  // byte then becomes the newline, which keeps the record at exactly 1,024.
  line.resize(1024, ' ');
  line.back() = '\n';
  for (auto _ : state) {
    testsupport::TempDir dir;
    int fd = ::open(dir.file("journal.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    for (int i = 0; i < kAppends; ++i) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        state.SkipWithError("write");
      ::fsync(fd);
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(PlainAppendAndFsync)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
