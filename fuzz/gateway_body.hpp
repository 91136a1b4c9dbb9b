#pragma once
// The body of a gateway request as its routes read it, for the targets that go on to the route's own
// reading of that body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "gateway/server/core/http_error.hpp"

namespace fuzz {

// The parsed body, or nothing where the route answers 400 before it reads further.
inline std::optional<boost::json::value> gateway_body(const std::uint8_t* data, std::size_t size) {
  try {
    return gateway::server::parse_request_json(std::string(text_of(data, size)), "parse_error",
                                               "Invalid JSON: ");
  } catch (const gateway::server::HttpError&) {
    return std::nullopt;
  }
}

}  // namespace fuzz
