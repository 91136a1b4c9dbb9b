#!/usr/bin/env bash
# Token counting throughput against the npm package js-tiktoken (cl100k_base), side by side in one run, on the
# same 10 MB of mixed prose and code: this repository's tracked sources and documents interleaved with the
# system's licence texts. The package is installed into a temporary directory and removed afterwards. Prints
# both counts (which must be equal), both throughputs and their ratio, then the remaining C++ figures.
# Usage: bench/tiktoken_js.sh [build-dir]   (configures the build with -DTARNWICK_BENCH=ON when needed)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
version=${JS_TIKTOKEN_VERSION:-1.0.21}
runs=${RUNS:-3}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target bench_tiktoken_bench >/dev/null
bin=$build/bench_tiktoken_bench

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The corpus: code and prose files alternately, repeated until 10 MB, cut after a whole line.
(
  cd "$src"
  mapfile -t code < <(git ls-files '*.cpp' '*.hpp' '*.cmake' '*.sh' | sort)
  mapfile -t prose < <({ git ls-files '*.md'; ls /usr/share/common-licenses/* 2>/dev/null || true; } | sort)
  one_round() {
    for i in "${!code[@]}"; do
      cat "${code[$i]}"
      if [ "${#prose[@]}" -gt 0 ]; then cat "${prose[$((i % ${#prose[@]}))]}"; fi
    done
  }
  one_round >"$tmp/round.txt"
  size=$(wc -c <"$tmp/round.txt")
  for _ in $(seq $((10000000 / size + 1))); do cat "$tmp/round.txt"; done >"$tmp/rounds.txt"
)
head -c 10000000 "$tmp/rounds.txt" | sed '$d' >"$tmp/corpus.txt"
rm -f "$tmp/round.txt" "$tmp/rounds.txt"
bytes=$(wc -c <"$tmp/corpus.txt")

(cd "$tmp" && npm install --silent --no-audit --no-fund --no-save "js-tiktoken@$version" >/dev/null)
cat >"$tmp/count.js" <<'JS'
// Best of N counts of the corpus; special-token text is ordinary text (nothing allowed, nothing refused).
const { getEncoding } = require("js-tiktoken");
const fs = require("fs");
const [path, runs] = [process.argv[2], Number(process.argv[3])];
const text = fs.readFileSync(path, "utf8");
const enc = getEncoding("cl100k_base");
let best = Infinity, tokens = 0;
for (let r = 0; r < runs; r++) {
  const t0 = process.hrtime.bigint();
  tokens = enc.encode(text, [], []).length;
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
}
console.log(JSON.stringify({ tokens, seconds: best }));
JS

TARNWICK_TIKTOKEN_CORPUS="$tmp/corpus.txt" "$bin" --benchmark_filter='^Corpus' --benchmark_format=json \
  >"$tmp/cpp.json" 2>/dev/null
node "$tmp/count.js" "$tmp/corpus.txt" "$runs" >"$tmp/js.json"

node - "$tmp/cpp.json" "$tmp/js.json" "$bytes" <<'JS'
const fs = require("fs");
const [cppPath, jsPath, bytes] = process.argv.slice(2);
const cpp = JSON.parse(fs.readFileSync(cppPath, "utf8")).benchmarks;
const js = JSON.parse(fs.readFileSync(jsPath, "utf8"));
const jsRate = Number(bytes) / js.seconds / 1e6;
console.log(`corpus: ${bytes} bytes`);
console.log(`js-tiktoken          : ${js.tokens} tokens, ${jsRate.toFixed(2)} MB/s (${(js.seconds * 1000).toFixed(1)} ms)`);
let same = true;
for (const b of cpp) {
  const rate = b.bytes_per_second / 1e6;
  const label = b.name.includes("threads:1") ? "tarnwick, 1 thread  " : "tarnwick, threads   ";
  same = same && b.tokens === js.tokens;
  console.log(`${label} : ${b.tokens} tokens, ${rate.toFixed(2)} MB/s (${b.real_time.toFixed(1)} ms), ` +
              `${(rate / jsRate).toFixed(1)}x js-tiktoken, counts ${b.tokens === js.tokens ? "identical" : "DIFFER"}`);
}
if (!same) process.exit(1);
JS

"$bin" --benchmark_filter='^(Run|BuildEncoding|CounterRepeatedRequest)' 2>/dev/null
