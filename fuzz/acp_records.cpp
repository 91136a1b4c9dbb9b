// The typed decoders of the ACP runtime's stored records: sessions, runs and the persisted state. The first
// byte picks the record, the rest is its JSON text. A record that decodes encodes to JSON that decodes to a
// record with the same JSON form.

#include <cstddef>
#include <cstdint>
#include <string>

#include "acp/records.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = fuzz::tagged_json(data, size);
  if (!parsed) return 0;
  fuzz::check_picked_round_trip<acp::AcpSession, acp::AcpRun, acp::PersistedAcpState>(data[0], *parsed);
  return 0;
}
