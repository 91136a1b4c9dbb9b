#pragma once
// Integer parsing shared by the version and timestamp readers: an optional sign, the base prefixes 0b, 0o and
// 0x (either case), and underscores between digits (or between a prefix and a digit). The whole text must be
// the number; nothing else is skipped.

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// A failed integer parse. Its text is "invalid syntax" or "value out of range".
class IntParseError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

inline constexpr std::string_view kInvalidSyntax = "invalid syntax";
inline constexpr std::string_view kOutOfRange = "value out of range";

// Raises IntParseError.
std::int64_t parse_int64(std::string_view text);
// Parses as a signed 64-bit value, then requires it to fit 32 bits (else "value out of range").
std::int32_t parse_int32(std::string_view text);

}  // namespace platform
