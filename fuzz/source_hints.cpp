// Texts written by models of earlier steps: the follow-up section of a source workspace's SOURCE_HINTS.md
// and the answer texts whose decision is read. Every hinted path is a trimmed, non-empty line once; every
// answer yields one of the four decision words.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "job/analysis/decision.hpp"
#include "job/engine/source_mounts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::text_of(data, size));
  auto paths = job::source_hint_followup_paths_from_markdown(text);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    FUZZ_CHECK(!path.empty());
    FUZZ_CHECK(path.find('\n') == std::string::npos);
    FUZZ_CHECK(std::find(paths.begin() + static_cast<std::ptrdiff_t>(i) + 1, paths.end(), path) ==
               paths.end());
    FUZZ_CHECK(!job::source_hint_mount_name(path).empty());
  }
  std::string decision = job::analysis_result_decision_from_text(text);
  FUZZ_CHECK(decision == "accepted" || decision == "review" || decision == "blocked" ||
             decision == "no_change");
  return 0;
}
