// UTF-16 length and strict UTF-8 validation over 10 MB of mixed text.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/text/utf.hpp"

namespace {

// Mostly ASCII prose with Latin accents, CJK and emoji mixed in, as model output tends to be.
const std::string& mixed_text() {
  // Built on the first call and kept for the process, so the benchmarks that use it scan the same
  // bytes and the building stays outside their timed loops.
  static const std::string text = [] {
    const std::string pieces[] = {
        "The quick brown fox jumps over the lazy dog. ",
        "Caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 ",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0 ",
        "emoji \xF0\x9F\x98\x80\xF0\x9F\x9A\x80 ",
        "fn main() { println!(\"hello\"); }\n",
    };
    std::string out;
    // The loop can overshoot 10 MiB by less than one piece, and the longest piece is 45 bytes, so
    // the 64 spare bytes rule out a reallocation.
    out.reserve(10 * 1024 * 1024 + 64);
    unsigned seed = 7;
    while (out.size() < 10 * 1024 * 1024) {
      // The fixed seed gives the same text on every run, and unsigned overflow simply wraps. The
      // index comes from the high bits because the low bits of such a generator repeat quickly.
      // From 7 the first seed is 3429651764, shifted 52332, and 52332 % 5 picks pieces[2].
      seed = seed * 1103515245u + 12345u;
      out += pieces[(seed >> 16) % 5];
    }
    return out;
  }();
  return text;
}

// Mostly ASCII text (source code, logs).
const std::string& ascii_text() {
  static const std::string text = [] {
    std::string out;
    while (out.size() < 10 * 1024 * 1024)
      out += "int main(int argc, char** argv) { return argc > 1 ? 0 : 1; }\n";
    return out;
  }();
  return text;
}

void BM_Utf16LengthMixed(benchmark::State& state) {
  const auto& t = mixed_text();
  for (auto _ : state) benchmark::DoNotOptimize(platform::utf::utf16_length(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_Utf16LengthMixed);

void BM_ValidateMixed(benchmark::State& state) {
  const auto& t = mixed_text();
  // The text is whole valid pieces, so there is no early error to stop at.
  for (auto _ : state) benchmark::DoNotOptimize(platform::utf::find_invalid(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_ValidateMixed);

void BM_ValidateAscii(benchmark::State& state) {
  const auto& t = ascii_text();
  for (auto _ : state) benchmark::DoNotOptimize(platform::utf::find_invalid(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_ValidateAscii);

}  // namespace

BENCHMARK_MAIN();
