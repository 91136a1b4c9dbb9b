// The typed decoders of the ACP runtime's stored records: sessions, runs and the persisted state. The first
// byte picks the record, the rest is its JSON text. A record that decodes encodes to JSON that decodes to a
// record with the same JSON form.

#include <cstddef>
#include <cstdint>
#include <string>

#include "acp/records.hpp"
#include "fuzz.hpp"
#include "platform/json.hpp"

namespace {

template <class Record>
void round_trip(const platform::json::value& v) {
  std::string first;
  try {
    first = platform::json::write(Record::from_json(v).to_json());
  } catch (const platform::json::DecodeError&) {
    return;
  }
  std::string second = platform::json::write(Record::from_json(platform::json::parse(first)).to_json());
  FUZZ_CHECK(second == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  platform::json::value v;
  try {
    v = platform::json::parse(fuzz::text_of(data + 1, size - 1));
  } catch (const platform::json::ParseError&) {
    return 0;
  }
  switch (data[0] % 3) {
    case 0:
      round_trip<acp::AcpSession>(v);
      break;
    case 1:
      round_trip<acp::AcpRun>(v);
      break;
    default:
      round_trip<acp::PersistedAcpState>(v);
      break;
  }
  return 0;
}
