#pragma once
// The transports split URLs with the shared splitter (internal/httpx/uri.hpp), under this name.

#include "internal/httpx/uri.hpp"

namespace transport {

using internal::httpx::Uri;

}  // namespace transport
