#pragma once
// The program's one clock: the current time in milliseconds since the Unix epoch, and its UTC text form.
// Code that reads the time takes a `const Clock&` or a `const Clock*` (by default `epoch`, the system
// clock), so tests and callers can hand it another clock such as `ManualClock`.

#include <cstdint>
#include <string>

namespace trelmont::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01T00:00:00 UTC.
  virtual std::int64_t now() const = 0;
  // The current time as UTC "YYYY-MM-DDTHH:MM:SS" (see utc_text); by default formats `now()`.
  virtual std::string now_str() const;
};

// The operating system's wall clock: seconds * 1000 + microseconds / 1000, rounded down.
class Epoch final : public Clock {
 public:
  std::int64_t now() const override;
};

// The clock that code receives by default.
inline const Epoch epoch{};

// A clock that shows a time its owner sets. Each read first returns the current value and then moves it on
// by `step_ms` (0 by default), so code that reads the clock twice sees a known elapsed time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t now_ms = 0, std::int64_t step_ms = 0)
      : now_ms_(now_ms), step_ms_(step_ms) {}
  std::int64_t now() const override {
    std::int64_t t = now_ms_;
    now_ms_ += step_ms_;
    return t;
  }
  void set(std::int64_t now_ms) { now_ms_ = now_ms; }
  void advance(std::int64_t ms) { now_ms_ += ms; }
  void set_step(std::int64_t step_ms) { step_ms_ = step_ms; }

 private:
  mutable std::int64_t now_ms_;
  std::int64_t step_ms_;
};

// Formats milliseconds since the epoch as UTC "YYYY-MM-DDTHH:MM:SS": whole seconds (divided toward zero), no
// fraction, no zone. A time whose year falls outside 0000-9999 gives "Time error: " and the reason.
std::string utc_text(std::int64_t ms);

}  // namespace trelmont::clock
