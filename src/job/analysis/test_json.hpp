#pragma once
// JSON views for the job tests: the member names of an object in their stored order, and the error text a
// record's decoder gives for a value.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace jobtest {

inline std::vector<std::string> keys_of(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& [key, value] : v.as_object()) out.emplace_back(key);
  return out;
}

// The DecodeError text (decode_text) of Record::from_json on `v`; `if_decoded` when it decodes.
template <class Record>
std::string decode_error_text(const boost::json::value& v, std::string_view if_decoded = "") {
  try {
    (void)Record::from_json(v);
  } catch (const platform::json::DecodeError& e) {
    return e.decode_text();
  }
  return std::string(if_decoded);
}

}  // namespace jobtest
