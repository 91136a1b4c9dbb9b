#pragma once
// The program's clock. Services that stamp records hold a `const Clock&` (by default `epoch`, the system
// clock), so tests and callers can hand them another clock such as `ManualClock`.

#include <cstdint>
#include <string>

#include "trelmont/clock/clock.hpp"

namespace clock_ {

// The utility library's clock (`now()`, milliseconds since 1970-01-01T00:00:00 UTC) with a text form.
class Clock : public trelmont::clock::Clock {
 public:
  // The current time as UTC "YYYY-MM-DDTHH:MM:SS" (see utc_text); by default formats `now()`.
  virtual std::string now_str() const;
};

// The operating system's wall clock (trelmont::clock::epoch's reading).
class Epoch final : public Clock {
 public:
  std::int64_t now() const override;
  std::string now_str() const override;
};

// The clock services receive by default.
inline const Epoch epoch{};

// A clock that shows a time its owner sets; each read moves it on by its step (see trelmont::clock).
using ManualClock = trelmont::clock::ManualClockOf<Clock>;

// Formats milliseconds since the epoch as UTC "YYYY-MM-DDTHH:MM:SS": whole seconds (divided toward zero), no
// fraction, no zone. A time whose year falls outside 0000-9999 gives "Time error: " and the reason.
std::string utc_text(std::int64_t ms);

}  // namespace clock_
