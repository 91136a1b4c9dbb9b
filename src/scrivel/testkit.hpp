#pragma once
// What the coding-session unit tests share: the member names of a JSON record in their order, so a test can
// pin a record's shape. Included by tests alone.

#include <string>
#include <vector>

#include "platform/json.hpp"

namespace scrivel::testkit {

// The member names of `object`, in their order.
inline std::vector<std::string> keys(const platform::json::object& object) {
  std::vector<std::string> out;
  out.reserve(object.size());
  for (const auto& member : object) out.emplace_back(member.key());
  return out;
}

}  // namespace scrivel::testkit
