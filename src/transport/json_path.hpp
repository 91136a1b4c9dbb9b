#pragma once
// The chat model's readers use the shared JSON path helpers (internal/jsonx/path.hpp) under these names.

#include "internal/jsonx/path.hpp"

namespace transport {

using internal::jsonx::extend;
using internal::jsonx::fail;
using internal::jsonx::JsonPath;
using internal::jsonx::member;
using internal::jsonx::member_not_null;
using internal::jsonx::read_array;
using internal::jsonx::string_of;

}  // namespace transport
