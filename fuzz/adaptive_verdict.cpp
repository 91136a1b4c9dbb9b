// Model replies read as adaptive verdicts, their list lines read as missing inputs, and delegate step
// configurations read from the store: the verdict parser never raises and gives only trimmed, non-blank
// texts and non-empty lists; a configuration either refuses with a decoding error or writes back to the
// same configuration.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz.hpp"
#include "job/metadata.hpp"
#include "job/subplan/delegate_config.hpp"
#include "job/subplan/verdict.hpp"
#include "platform/json/value.hpp"

namespace {

bool clean(std::string_view text) { return !text.empty() && job::trim_job_text(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  if (auto envelope = job::parse_adaptive_analysis_envelope(text)) {
    FUZZ_CHECK(clean(envelope->verdict));
    if (envelope->summary) FUZZ_CHECK(clean(*envelope->summary));
    if (envelope->missing_inputs) {
      FUZZ_CHECK(!envelope->missing_inputs->empty());
      for (const auto& item : *envelope->missing_inputs) FUZZ_CHECK(clean(item));
    }
    for (const auto* list : {&envelope->suggested_substeps, &envelope->substeps}) {
      if (!*list) continue;
      FUZZ_CHECK(!(*list)->empty());
      for (const auto& substep : **list) FUZZ_CHECK(clean(substep.title) && clean(substep.prompt));
    }
  }
  (void)job::is_completed_wardel_plan_packet(text);
  for (const auto& item : job::heuristic_missing_inputs_from_text(text)) FUZZ_CHECK(clean(item));

  const auto parsed = fuzz::json_of(text);
  if (!parsed) return 0;
  const platform::json::value& value = *parsed;
  fuzz::decode_or_refuse([&] {
    job::SubjobStepConfig config = job::SubjobStepConfig::from_json(value);
    FUZZ_CHECK(job::SubjobStepConfig::from_json(config.to_json()) == config);
  });
  return 0;
}
