#pragma once
// Small JSON forms the coding-session documents share: a list of texts, and the {default, min, max} of an
// integer option.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/value.hpp"

namespace scrivel::core {

platform::json::array string_array(const std::vector<std::string>& items);
platform::json::object int_range(std::int64_t fallback, std::int64_t min, std::int64_t max);

}  // namespace scrivel::core
