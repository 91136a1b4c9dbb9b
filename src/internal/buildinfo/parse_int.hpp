#pragma once
// The version reader's integer parsing is the platform's (platform/parse_int.hpp); these names keep the
// reader's own spelling.

#include "platform/parse_int.hpp"

namespace internal::buildinfo {

using platform::IntParseError;
using platform::kInvalidSyntax;
using platform::kOutOfRange;
using platform::parse_int32;
using platform::parse_int64;

}  // namespace internal::buildinfo
