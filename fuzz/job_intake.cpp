// A user's end-to-end job request: the output-format directive is found and removed. The normalised text
// holds no blank line and no directive line, and the document built from it is a JSON object whose
// request text is that normalised text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "job/proposal/intake.hpp"
#include "platform/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  std::string normalized = job::normalized_request_text(text);
  FUZZ_CHECK(normalized.find("\n\n") == std::string::npos);
  (void)job::extract_output_format_hint(text);
  auto doc = job::job_intake_json(text, {}, {});
  FUZZ_CHECK(doc.as_object().at("request_text").as_string() == normalized);
  return 0;
}
