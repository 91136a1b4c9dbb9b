// An external proposal packet file: the text either decodes into a packet or gives one of the two error
// texts. A decoded packet keeps its promises (a non-blank request and profile, at least one context page and
// skill path, no blank entries), and the metadata an import would write from it is built without failing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "job/metadata.hpp"
#include "job/proposal/packet.hpp"
#include "platform/json/value.hpp"

namespace {

bool blank(const std::string& text) { return job::trim_job_text(text).empty(); }

bool none_blank(const std::vector<std::string>& items) {
  for (const auto& item : items)
    if (blank(item)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = job::parse_external_proposal_packet_text(fuzz::text_of(data, size));
  if (!decoded.ok()) {
    const auto& text = decoded.text();
    FUZZ_CHECK(text.rfind("Failed to parse external proposal packet JSON: ", 0) == 0 ||
               text.rfind("Invalid external proposal packet: JsonDecodeError((", 0) == 0);
    return 0;
  }
  const auto& packet = decoded.value();
  FUZZ_CHECK(!blank(packet.request_text) && !blank(packet.profile));
  FUZZ_CHECK(!packet.context_pages.empty() && !packet.skill_paths.empty());
  FUZZ_CHECK(none_blank(packet.context_pages) && none_blank(packet.skill_paths) && none_blank(packet.tags));
  FUZZ_CHECK(!packet.metadata.contains("provider_command"));
  for (const char* path : {"p.json", "/s/books/B/wardel/jobs/p.json"}) {
    auto step = job::external_packet_step_metadata(nullptr, packet, path);
    FUZZ_CHECK(step.contains("external_output_contract"));
    (void)job::external_packet_job_intake(packet, path);
    (void)job::external_proposal_packet_metadata(packet, path);
  }
  return 0;
}
