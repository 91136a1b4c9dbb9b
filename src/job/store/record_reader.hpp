#pragma once
// Records and JSON for the job system: the shared RecordReader, a deep copy for decoded values and the JSON
// array of a list of records.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jsonx/jsonx.hpp"
#include "internal/jsonx/record_reader.hpp"
#include "platform/json/value.hpp"

namespace job {

using JsonPath = internal::jsonx::Path;

// A deep copy of `v` in the default memory resource, so a record never refers to the memory of the document
// it was decoded from (which may be a short-lived scratch arena).
inline boost::json::value owned_json(const boost::json::value& v) { return boost::json::value(v, {}); }

// The shared record decoder (see internal/jsonx/record_reader.hpp).
using internal::jsonx::RecordReader;

// A list of records as the JSON array of their element forms (to_json), in list order.
template <class T>
boost::json::array records_to_json(const std::vector<T>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

}  // namespace job
