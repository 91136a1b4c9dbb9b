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
  const platform::json::value& v = *parsed;
  switch (data[0] % 3) {
    case 0:
      fuzz::check_record_round_trip<acp::AcpSession>(v);
      break;
    case 1:
      fuzz::check_record_round_trip<acp::AcpRun>(v);
      break;
    default:
      fuzz::check_record_round_trip<acp::PersistedAcpState>(v);
      break;
  }
  return 0;
}
