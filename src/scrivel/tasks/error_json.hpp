#pragma once
// The JSON form of a failure the task routes report in a body: a platform error's own JSON form, else the
// exception's message as a string. Anything that is no std::exception propagates.

#include <exception>

#include "platform/json.hpp"

namespace scrivel {

platform::json::value error_json(const std::exception_ptr& e);

}  // namespace scrivel
