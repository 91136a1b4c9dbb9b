// The typed decoders of the job system's stored and received records (definitions, runs, step runs, and
// the trigger and schedule parts). The first byte picks the record, the rest is its JSON text. A record
// that decodes encodes to JSON that decodes to a record with the same JSON form.

#include <cstddef>
#include <cstdint>
#include <string>

#include "job/store/records.hpp"
#include "platform/json/value.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = fuzz::tagged_json(data, size);
  if (!parsed) return 0;
  fuzz::check_picked_round_trip<job::JobDefinition, job::JobRun, job::JobStepRun, job::TriggerSource,
                                job::SchedulePolicy>(data[0], *parsed);
  return 0;
}
