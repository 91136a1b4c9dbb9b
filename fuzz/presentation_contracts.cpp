// A model's answer to a presentation step: the deck plan and the render package are read out of it. A
// record that comes back writes as JSON and reads back from that JSON unchanged.

#include "job/proposal/presentation_contracts.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "platform/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  if (auto deck = job::parse_presentation_deck_spec_text(text)) {
    auto again = job::parse_presentation_deck_spec_text(platform::json::write(deck->to_json()));
    FUZZ_CHECK(again && *again == *deck);
  }
  if (auto package = job::parse_presentation_render_package_text(text)) {
    auto again = job::parse_presentation_render_package_text(platform::json::write(package->to_json()));
    FUZZ_CHECK(again && *again == *package);
  }
  return 0;
}
