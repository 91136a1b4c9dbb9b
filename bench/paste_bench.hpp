#pragma once
// What the two editors' paste benchmarks share: the pasted text (made on the fly, so the benchmark process
// holds no copy of it), the reading of it in terminal-sized blocks as a terminal hands it on, and running one
// paste in a child process so that each size gets its own peak resident size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/loop/async.hpp"

namespace paste_bench {

// ASCII words, CJK, a combining mark and an emoji.
constexpr std::string_view kPiece =
    "paste some words \xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81 \xF0\x9F\x98\x80 tail ";

// UTF-16 code units of a UTF-8 text: one per character, two for the four-byte ones.
constexpr std::size_t utf16_units(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) n += b >= 0xF0 ? 2 : 1;
  }
  return n;
}
constexpr std::size_t kPieceUnits = utf16_units(kPiece);
// A pseudo-terminal hands a reader at most this much per read.
constexpr std::size_t kBlock = 4096;

// The paste of about `bytes` bytes: whole pieces.
class Paste {
 public:
  std::size_t pieces;
  explicit Paste(std::size_t bytes) : pieces(bytes / kPiece.size()) {}
  std::size_t size() const { return pieces * kPiece.size(); }
  std::size_t units() const { return pieces * kPieceUnits; }
  // The next block of at most `max` bytes from `sent` on.
  std::string block(std::size_t sent, std::size_t max) const {
    std::size_t n = std::min({max, kBlock, size() - sent});
    std::string out;
    out.reserve(n);
    for (std::size_t i = sent; i < sent + n; ++i) out += kPiece[i % kPiece.size()];
    return out;
  }
  bool matches(std::string_view text) const { return repeats(text, kPiece); }
  // The same for the text as UTF-16, given the piece as UTF-16.
  bool matches(std::u16string_view text, std::u16string_view piece) const {
    return text.size() == units() && repeats(text, piece);
  }

 private:
  template <typename Char>
  bool repeats(std::basic_string_view<Char> text, std::basic_string_view<Char> piece) const {
    if (text.size() != pieces * piece.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] != piece[i % piece.size()]) return false;
    return true;
  }
};

// The paste as a terminal hands it on: every read gives the next block, after a turn of the event loop as a
// real read takes; then nothing more arrives.
class PasteFeed {
 public:
  explicit PasteFeed(const Paste& p) : paste_(p) {}
  platform::Task<std::string> read_some(std::size_t max) {
    co_await platform::yield_now();
    if (sent_ == paste_.size()) {
      platform::Event never;
      co_await never.wait();
    }
    std::string block = paste_.block(sent_, max);
    sent_ += block.size();
    co_return block;
  }

 private:
  const Paste& paste_;
  std::size_t sent_ = 0;
};

inline double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

inline long peak_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Result {
  double ms = -1;
  long rss_kb = -1;
  bool intact = false;
};

// In the child: runs one paste of `bytes` (returning whether it arrived intact and the milliseconds it
// took), prints the figures and ends the process. A paste that takes over a minute is killed.
[[noreturn]] inline void child(std::size_t bytes, const std::function<bool(const Paste&, double&)>& run) {
  ::alarm(60);
  double ms = 0;
  bool intact = run(Paste(bytes), ms);
  std::printf("%.3f %ld %d\n", ms, peak_rss_kb(), intact ? 1 : 0);
  std::fflush(stdout);
  std::_Exit(0);
}

inline Result run_child(const char* self, std::size_t bytes) {
  std::string command = std::string(self) + " --paste " + std::to_string(bytes);
  FILE* p = ::popen(command.c_str(), "r");
  Result r;
  if (p == nullptr) return r;
  int intact = 0;
  if (std::fscanf(p, "%lf %ld %d", &r.ms, &r.rss_kb, &intact) != 3) r = Result{};
  r.intact = intact == 1;
  ::pclose(p);
  return r;
}

// This program's own path (popen's shell would read /proc/self/exe as its own).
inline const std::string& self_path() {
  static const std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
  return path;
}

// One benchmark per size: the paste's time and peak resident size, and both against a run that pastes
// nothing. A paste that did not finish within the minute shows ms = -1.
inline void register_pastes(const char* name) {
  for (std::size_t bytes : {std::size_t{20} << 10, std::size_t{200} << 10, std::size_t{2} << 20}) {
    benchmark::RegisterBenchmark((std::string(name) + "/" + std::to_string(bytes >> 10) + "KiB").c_str(),
                                 [bytes](benchmark::State& state) {
                                   static const Result nothing = run_child(self_path().c_str(), 0);
                                   Result r;
                                   for (auto _ : state) r = run_child(self_path().c_str(), bytes);
                                   double extra_kb = static_cast<double>(r.rss_kb - nothing.rss_kb);
                                   state.counters["paste_ms"] = r.ms;
                                   state.counters["nothing_ms"] = nothing.ms;
                                   state.counters["peak_rss_kb"] = static_cast<double>(r.rss_kb);
                                   state.counters["nothing_rss_kb"] = static_cast<double>(nothing.rss_kb);
                                   state.counters["rss_ratio"] =
                                       static_cast<double>(r.rss_kb) / static_cast<double>(nothing.rss_kb);
                                   state.counters["extra_rss_per_pasted_byte"] =
                                       extra_kb * 1024.0 / static_cast<double>(Paste(bytes).size());
                                   state.counters["intact"] = r.intact ? 1 : 0;
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

// The benchmark's main: `--paste <bytes>` runs one paste as the child.
inline int main(int argc, char** argv, const std::function<bool(const Paste&, double&)>& run) {
  if (argc == 3 && std::string_view(argv[1]) == "--paste") child(std::stoul(argv[2]), run);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace paste_bench
