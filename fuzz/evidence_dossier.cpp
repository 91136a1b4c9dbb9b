// Evidence dossiers from outside: the JSON reader, the dossier decoder and the content rules. A dossier that
// decodes gives a receipt whose verdict agrees with its blockers.

#include <cstddef>
#include <cstdint>

#include "evidence/evidence.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = fuzz::json_of(data, size);
  if (!parsed) return 0;
  const platform::json::value& value = *parsed;
  evidence::EvidenceDossier dossier;
  try {
    dossier = evidence::EvidenceDossier::from_json(value);
  } catch (const platform::json::DecodeError& e) {
    (void)e.decode_text();
    return 0;
  }
  evidence::EvidenceQualityReceipt receipt = evidence::validate_dossier(dossier);
  FUZZ_CHECK(receipt.accepted == receipt.blockers.empty());
  FUZZ_CHECK(receipt.source_count == static_cast<std::int32_t>(dossier.sources.size()));
  (void)platform::json::write_pretty(receipt.to_json());
  for (const auto& source : dossier.sources) (void)evidence::has_parent_escape(source.artifact_ref);
  return 0;
}
