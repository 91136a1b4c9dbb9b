#pragma once
// The transports' HTTP seam is the shared connector (internal/httpx/connector.hpp), under these names.

#include "internal/httpx/connector.hpp"

namespace transport {

using internal::httpx::Connector;
using internal::httpx::ConnectorOptions;
using internal::httpx::default_connector;
using internal::httpx::HeaderList;
using internal::httpx::HttpCall;
using internal::httpx::HttpReply;

}  // namespace transport
