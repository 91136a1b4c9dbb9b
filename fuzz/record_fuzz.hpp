#pragma once
// What the record decoders' targets share: the input as a JSON value after its first byte (which picks the
// record), and the round-trip check of one record type or of the one the first byte picks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "platform/json/value.hpp"

namespace fuzz {

// The JSON value of the input after its first byte, or none when that is not JSON.
inline std::optional<platform::json::value> tagged_json(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return std::nullopt;
  return json_of(data + 1, size - 1);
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

// The round-trip check of the one of `Records` that `pick` chooses (`pick` modulo their count), so the
// input's first byte picks the record type.
template <class... Records>
void check_picked_round_trip(std::uint8_t pick, const platform::json::value& v) {
  const std::size_t chosen = pick % sizeof...(Records);
  std::size_t index = 0;
  ((index++ == chosen ? check_record_round_trip<Records>(v) : void()), ...);
}

}  // namespace fuzz
