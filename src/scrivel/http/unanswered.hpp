#pragma once
// A daemon call still unanswered past its own bound says so in the daemon's log, once, with what it waits
// for at that moment (a tool's run, the journal's write, the answer's send); the call itself goes on. A call
// that stalls then leaves a line that names where, instead of a silent client time-out.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/loop/async.hpp"

namespace scrivel {

// What a call waits for now: set by the call as it goes from one step to the next.
using WaitsFor = std::shared_ptr<std::string>;

// Says a line (the daemon's log by default: a warning).
using SayLine = std::function<platform::Task<void>(std::string)>;

// Runs `body` and passes its outcome on. If it has not ended `bound_ms` after it began, `say` gets one line:
// "<call> is unanswered past its bound of <n> ms; it waits for <*waits_for>".
platform::Task<void> say_when_unanswered(std::string call, std::int64_t bound_ms, WaitsFor waits_for,
                                         std::function<platform::Task<void>()> body, SayLine say = {});

}  // namespace scrivel
