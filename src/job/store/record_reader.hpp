#pragma once
// Record decoding for the job system: the shared RecordReader and a deep copy for decoded values.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/jsonx/jsonx.hpp"
#include "internal/jsonx/record_reader.hpp"
#include "platform/json.hpp"

namespace job {

using JsonPath = internal::jsonx::Path;

// A deep copy of `v` in the default memory resource, so a record never refers to the memory of the document
// it was decoded from (which may be a short-lived scratch arena).
inline boost::json::value owned_json(const boost::json::value& v) { return boost::json::value(v, {}); }

// The shared record decoder (see internal/jsonx/record_reader.hpp).
using internal::jsonx::RecordReader;

}  // namespace job
