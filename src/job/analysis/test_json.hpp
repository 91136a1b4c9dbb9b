#pragma once
// JSON views for the job tests: the member names of an object in their stored order (a record decoder's
// error text is job/test_errors.hpp's decode_error_text).

#include <string>
#include <vector>

#include "platform/json/value.hpp"

namespace jobtest {

inline std::vector<std::string> keys_of(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& [key, value] : v.as_object()) out.emplace_back(key);
  return out;
}

}  // namespace jobtest
