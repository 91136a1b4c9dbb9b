#pragma once
// What the record decoders' targets share: the input as a JSON value after its first byte (which picks the
// record), and the round-trip check of one record type.

#include <optional>
#include <string>

#include "fuzz.hpp"
#include "platform/json.hpp"

namespace fuzz {

// The JSON value of the input after its first byte, or none when that is not JSON.
inline std::optional<platform::json::value> tagged_json(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return std::nullopt;
  try {
    return platform::json::parse(text_of(data + 1, size - 1));
  } catch (const platform::json::ParseError&) {
    return std::nullopt;
  }
}

// A value that decodes as `Record` encodes to JSON that decodes to a record with the same JSON form.
template <class Record>
void check_record_round_trip(const platform::json::value& v) {
  std::string first;
  try {
    first = platform::json::write(Record::from_json(v).to_json());
  } catch (const platform::json::DecodeError&) {
    return;
  }
  std::string second = platform::json::write(Record::from_json(platform::json::parse(first)).to_json());
  FUZZ_CHECK(second == first);
}

}  // namespace fuzz
