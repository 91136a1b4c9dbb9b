#pragma once
// The model package's logger: name "Model", threshold Info, one JSON line per record on standard output.
// Records carry no fields besides the message. Messages never contain API keys or tokens.

#include <functional>
#include <string>

#include "platform/async.hpp"

namespace model {

enum class LogLevel { Info, Warn, Error };

// Writes one record through the package logger; a failed write is raised to the caller.
platform::Task<void> log(LogLevel level, std::string message);

// Replaces where the package's records go (tests capture them); an empty sink restores the console. Returns
// the sink that was in place.
using LogSink = std::function<platform::Task<void>(LogLevel, std::string)>;
LogSink set_log_sink(LogSink sink);

}  // namespace model
