#!/usr/bin/env bash
# Two command figures against shell baselines on the same files:
#   - `tarnwick evidence validate` of a dossier with 2,000 sources in a book, beside a shell loop of `realpath`
#     over the same 2,000 refs plus `jq` reading the dossier (goal: within 1x);
#   - `tarnwick flow-adapter attest` of a software result with 10,000 helper vectors, beside `jq` evaluating
#     the same equality checks from the file (goal: within 2x).
# Usage: bench/evidence_attest_bench.sh [build-dir]   (the build's tarnwick; best of RUNS runs each)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
runs=${RUNS:-5}

# shellcheck source=bench/bench_lib.sh
. "$src/bench/bench_lib.sh"
need_tarnwick_and_jq
mkdir -p "$tmp/home" "$tmp/book/sources"


# ---- evidence validate ----
python3 - "$tmp" <<'PY'
import json, sys
tmp = sys.argv[1]
sources = []
for i in range(2000):
    ref = f"sources/s{i}.txt"
    open(f"{tmp}/book/{ref}", "w").write(f"source {i}\n")
    sources.append({"source_id": f"s{i}", "locator": f"https://example.org/{i}", "authority_class":
                    "primary" if i % 2 else "secondary", "retrieved_at": "2026-01-01", "artifact_ref": ref})
dossier = {"contract_id": "ostrane.evidence-dossier.v1", "task_id": "t", "question": "q",
           "policy": {"minimum_sources": 1, "minimum_primary_sources": 1, "minimum_evidence_per_claim": 1,
                      "require_open_questions": False},
           "sources": sources,
           "claims": [{"claim_id": f"c{i}", "statement": "s", "source_ids": [f"s{i}"], "confidence": "high"}
                      for i in range(2000)],
           "open_questions": [], "output_artifacts": ["report.md"]}
json.dump(dossier, open(f"{tmp}/dossier.json", "w"))
PY
validate() { env -u CI HOME="$tmp/home" "$bin" evidence validate "$tmp/book" "$tmp/dossier.json" "$tmp/receipt.json"; }
shell_validate() {
  jq -r '.sources[].artifact_ref' "$tmp/dossier.json" | while read -r ref; do realpath "$tmp/book/$ref"; done
}
validate | grep -q '"accepted": true'
t_tw=$(best_ms validate)
t_sh=$(best_ms shell_validate)
echo "evidence validate, 2000 sources: tarnwick ${t_tw} ms, realpath loop + jq ${t_sh} ms"

# ---- attest ----
ws=$tmp/ws
mkdir -p "$ws/out"
python3 - "$ws" <<'PY'
import json, sys
ws = sys.argv[1]
fns = [{"name": "sum", "operation": "add", "inputs": ["a", "b"]},
       {"name": "same", "operation": "equal", "inputs": ["a", "b"]}]
vectors = []
for i in range(10000):
    if i % 2:
        vectors.append({"case_id": f"v{i}", "function": "sum", "inputs": {"a": i, "b": 0.5}, "expected": i + 0.5})
    else:
        vectors.append({"case_id": f"v{i}", "function": "same", "inputs": {"a": [i, {"k": i}], "b": [i, {"k": i}]},
                        "expected": True})
draft = {"contract_id": "tarnwick.software-result.v1", "product_id": "tarnwick", "change_summary": "bench",
         "implementation": {"language": "ostrane-helper-dsl.v1", "functions": fns},
         "test_vectors": vectors, "negative_cases": vectors[:1], "criteria_preserved": True,
         "physical_readiness": False}
json.dump(draft, open(f"{ws}/out/draft.json", "w"))
json.dump({"request_id": "r", "product_id": "tarnwick", "output_contracts": ["tarnwick.software-result.v1"]},
          open(f"{ws}/request.json", "w"))
json.dump({"result_id": "x", "product_id": "tarnwick", "output_digest": "sha256:0",
           "output_artifacts": ["out/draft.json"]}, open(f"{ws}/result.json", "w"))
PY
attest() {
  env -u CI HOME="$tmp/home" "$bin" flow-adapter attest --workspace "$ws" --request request.json --result result.json \
    --attestation att.json --attestor-id bench --draft out/draft.json --final out/final.json
}
jq_attest() {
  jq -e '[.test_vectors[], .negative_cases[] |
           (if .function == "sum" then .inputs.a + .inputs.b else .inputs.a == .inputs.b end) as $actual |
           $actual == .expected] | all' "$ws/out/draft.json"
}
attest
jq_attest >/dev/null
t_tw=$(best_ms attest)
t_jq=$(best_ms jq_attest)
echo "attest, 10000 helper vectors: tarnwick ${t_tw} ms, jq ${t_jq} ms"
