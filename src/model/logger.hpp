#pragma once
// The model package's logger `model::logger`: name "Model" (bound as "tag"), threshold Info, console
// transport. Records carry no fields besides the message; messages never contain API keys or tokens.

#include <string>

#include "internal/pino/logger.hpp"
#include "platform/loop/async.hpp"

namespace model {

using LogLevel = internal::pino::Level;

// The package logger.
const internal::pino::Logger& logger();
// Replaces the package logger (tests point it at a file they read); returns the one in place.
internal::pino::Logger set_logger(internal::pino::Logger replacement);

// Writes one record through the package logger; a failed write is raised to the caller.
platform::Task<void> log(LogLevel level, std::string message);

}  // namespace model
