// Standard output of a task provider and a model's reply: the first-object extraction, the payload parse,
// the provider-task record decoders and the result parser. A decoded result or outcome writes back to JSON
// that decodes to the same record, and an extracted object runs from a "{" to a "}".

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz.hpp"
#include "job/provider_task/records.hpp"
#include "job/provider_task/result.hpp"
#include "job/provider_task/text.hpp"

namespace {

template <class Record>
void decode(const boost::json::value& v) {
  fuzz::decode_or_refuse([&] { Record::from_json(v); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::text_of(data, size);
  if (auto object = job::extract_first_json_object(text)) {
    FUZZ_CHECK(object->front() == '{');
  }
  // A model reply: strict parse, lenient normalisation and the flag walk.
  auto strict = job::parse_provider_task_result(text);
  auto lenient = job::normalize_provider_task_result({.id = "t", .title = "T", .kind = "review"}, text);
  if (strict.ok()) FUZZ_CHECK(lenient.ok());
  if (auto embedded = job::provider_task_embedded_json(text))
    (void)job::provider_task_json_flag(*embedded, "requires_review");
  auto payload = job::parse_provider_task_payload(text, "tasks");
  if (payload.index() != 0) return 0;
  const auto& v = std::get<0>(payload);
  decode<job::ProviderTaskBatch>(v);
  decode<job::ProviderTaskWorkerContext>(v);
  fuzz::decode_or_refuse([&] {
    auto result = job::ProviderTaskResult::from_json(v);
    auto again = job::ProviderTaskResult::from_json(result.to_json());
    FUZZ_CHECK(platform::json::write(again.to_json()) == platform::json::write(result.to_json()));
    (void)job::provider_task_result_task_id({.id = result.task_id, .kind = result.summary});
  });
  fuzz::decode_or_refuse([&] {
    auto outcome = job::ProviderTaskPersistOutcome::from_json(v);
    FUZZ_CHECK(job::ProviderTaskPersistOutcome::from_json(outcome.to_json()) == outcome);
  });
  return 0;
}
