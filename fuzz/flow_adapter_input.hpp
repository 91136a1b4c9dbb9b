#pragma once
// What the flow adapter's targets share: the input read by the adapter's own JSON reader.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>

#include "cmd/main/flow_adapter/flow_adapter.hpp"
#include "fuzz.hpp"

namespace fuzz {

// The value the adapter reads from the input, or none where its reader refuses the text.
inline std::optional<boost::json::value> flow_adapter_json(const std::uint8_t* data, std::size_t size) {
  try {
    return cmd::main::flow_adapter::parse_json(text_of(data, size));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace fuzz
