// The ignore rules' wildcard match against its worst shape: a rule of many stars that starts with "**/" and
// can never match, `**/a*a*...*b` (84 bytes), against a path of seven components of 250 bytes each, all but
// the rule's last letter. A matcher that tries every component for "**" and every split for each star costs
// pattern x name x component here; the matcher reads the path once, carrying the pattern's steps reached.
// Beside it, the same rule against a path it matches, and a plain rule of a few stars as a common case.
#include <benchmark/benchmark.h>

#include <string>

#include "tools/walk/ignore_rules.hpp"

namespace {

std::string many_stars() {
  std::string rule = "**/";
  while (rule.size() < 82) rule += "a*";
  return rule + "b";  // 84 bytes
}

std::string long_path(char last) {
  std::string path;
  for (int k = 0; k < 7; ++k) {
    if (k > 0) path += '/';
    path += std::string(250, 'a');
  }
  path.back() = last;
  return path;
}

void BM_ManyStarsNoMatch(benchmark::State& state) {
  const std::string rule = many_stars(), path = long_path('a');
  for (auto _ : state) benchmark::DoNotOptimize(tools::walk::wild_match(rule, path, true));
}
BENCHMARK(BM_ManyStarsNoMatch)->Unit(benchmark::kMicrosecond);

void BM_ManyStarsMatch(benchmark::State& state) {
  const std::string rule = many_stars(), path = long_path('b');
  for (auto _ : state) benchmark::DoNotOptimize(tools::walk::wild_match(rule, path, true));
}
BENCHMARK(BM_ManyStarsMatch)->Unit(benchmark::kMicrosecond);

void BM_CommonRule(benchmark::State& state) {
  const std::string rule = "**/build/*.o", path = "src/module/build/object_file.o";
  for (auto _ : state) benchmark::DoNotOptimize(tools::walk::wild_match(rule, path, true));
}
BENCHMARK(BM_CommonRule)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
