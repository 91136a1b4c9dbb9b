#pragma once
// The ChatGPT/Codex login's logger: name "Codex", threshold Info, console transport.

#include "internal/pino/logger.hpp"

namespace oauth::codex {

const internal::pino::Logger& logger();

}  // namespace oauth::codex
