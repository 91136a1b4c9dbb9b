// A model's answer to a provider task read for breadth: the needs-subplan envelope (adaptive verdict, plan
// lists, split markers) and the split execution built from it. An envelope always says "needs_subplan",
// and the split execution's content reads back as a verdict with the same summary and substeps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "job/memory/service.hpp"
#include "job/provider_task/guardrail.hpp"
#include "job/subplan/child.hpp"
#include "platform/text/utf.hpp"

namespace {

const job::ProviderTaskBatch& batch() {
  static const job::ProviderTaskBatch b{
      .goal_id = "g",
      .goal = "Refresh",
      .tasks = {{.id = "t1", .title = "Pages", .kind = "source_materialize", .prompt = "p"},
                {.id = "t2", .title = "Revise", .kind = "knowledge_revise", .prompt = "q"}}};
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::text_of(data, size);
  const job::ProviderTaskSpec& task = batch().tasks[0];
  auto envelope = job::provider_task_breadth_envelope_from_content(batch(), task, text);
  if (!envelope) return 0;
  FUZZ_CHECK(job::lower_ascii(platform::utf::trim_blanks(envelope->verdict)) == "needs_subplan");
  auto substeps = job::adaptive_substeps(*envelope);
  if (substeps.empty()) {
    FUZZ_CHECK(!job::provider_task_guardrail_reject_error(task, *envelope).empty());
    return 0;
  }
  auto split = job::provider_task_guardrail_split_execution({}, {}, task, *envelope, "p");
  auto verdict = job::parse_adaptive_analysis_envelope(split.content);
  FUZZ_CHECK(verdict && verdict->verdict == "needs_subplan");
  // The two summaries as the product holds them, every byte (a NUL in a summary included).
  const auto& recorded = split.metadata.at("extension_guardrail_summary").as_string();
  FUZZ_CHECK(verdict->summary == std::string_view(recorded.data(), recorded.size()));
  FUZZ_CHECK(verdict->suggested_substeps == substeps);
  return 0;
}
