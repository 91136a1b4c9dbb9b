// The controller files from outside (controller_states.json, controller_iterations.json,
// controller_decisions.json, controller_lineage.json): each reader either refuses with a decoding error or
// gives records that write back to a value that reads again to equal records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz.hpp"
#include "job/controller/records.hpp"
#include "job/store/entity_files.hpp"
#include "platform/json/value.hpp"

namespace {

template <class File>
void round_trip(const boost::json::value& value) {
  fuzz::decode_or_refuse([&] {
    File file = File::from_json(value);
    File again = File::from_json(file.to_json());
    if (again.items != file.items) std::abort();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = fuzz::json_of(data, size);
  if (!parsed) return 0;
  const platform::json::value& value = *parsed;
  round_trip<job::ControllerStateFile>(value);
  round_trip<job::ControllerIterationsFile>(value);
  round_trip<job::ControllerDecisionsFile>(value);
  round_trip<job::ControllerLineageFile>(value);
  return 0;
}
