// Display width of 10 MB of mixed-script text, and the character and word boundary scans of the line editor
// over a 2,000-character line.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/readline/unicode/unicode.hpp"
#include "internal/readline/unicode/width/width.hpp"
#include "internal/readline/word.hpp"

namespace {

// The buffer is shared between calls and only grows: the result holds at least `bytes` bytes,
// rounded up to a whole chunk so no character is cut, and a smaller later request gets the longer
// text. Growing it also changes what earlier references see.
const std::string& mixed_text(std::size_t bytes) {
  static std::string text;
  if (text.size() < bytes) {
    const std::string chunk =
        "The quick brown fox, \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0 "
        "caf\xC3\xA9 na\xC3\xAFve \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 "
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 "
        "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA "
        "e\xCC\x81 \xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80 code(x) { return "
        "42; }\n";
    while (text.size() < bytes) text += chunk;
  }
  return text;
}

void BM_StringWidth10MB(benchmark::State& state) {
  const std::string& text = mixed_text(10 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(internal::readline::unicode::width::string(text));
  // Uses the real size, which may exceed the 10 MiB asked for by part of a chunk.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StringWidth10MB)->Unit(benchmark::kMillisecond);

void BM_BoundaryScan2000Chars(benchmark::State& state) {
  std::string line;
  // These ten characters take 16 bytes, so offsets into the line cannot advance by one per
  // character.
  const std::string piece = "word \xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81 ";  // 10 characters
  while (line.size() < 2000 * 2) line += piece;
  for (auto _ : state) {
    int pos = 0, steps = 0;
    while (static_cast<std::size_t>(pos) < line.size()) {
      // `pos` is a byte offset, moved right by the size of the character found there. The scan
      // ends only if every step is positive, and it leaves `pos` at the line's end, where the
      // leftward word scan starts.
      pos += internal::readline::unicode::char_size_right(line, pos);
      ++steps;
    }
    while (pos > 0) pos -= internal::readline::word_size_left(line, pos);
    benchmark::DoNotOptimize(steps);
  }
}
BENCHMARK(BM_BoundaryScan2000Chars)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
