#pragma once
// Failures raised with a bare message from inside a tool's operation.

#include <source_location>
#include <string>

namespace tool {

// Raises platform::Failure whose message is the position of the failed check (the source path from src/ on,
// line and column), " FAILED: " and `message`; its text is therefore "Failure(<position> FAILED: <message>)".
[[noreturn]] void fail(const std::string& message,
                       std::source_location loc = std::source_location::current());

}  // namespace tool
