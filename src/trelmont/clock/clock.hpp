#pragma once
// The utility library's clock: one operation, the current time in milliseconds since the Unix epoch. Code
// that measures time takes a `const Clock&` (by default `epoch`), so tests can hand it a `ManualClock`.

#include <cstdint>

namespace trelmont::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01T00:00:00 UTC.
  virtual std::int64_t now() const = 0;
};

// The operating system's wall clock: seconds * 1000 + microseconds / 1000, rounded down.
class Epoch final : public Clock {
 public:
  std::int64_t now() const override;
};

// The wall clock that code receives by default.
inline const Epoch epoch{};

// A clock that shows a time its owner sets. Each read first returns the current value and then moves it on
// by `step_ms` (0 by default), so code that reads the clock twice sees a known elapsed time. `Base` is the
// clock interface it implements (this one, or one that extends it).
template <class Base>
class ManualClockOf final : public Base {
 public:
  explicit ManualClockOf(std::int64_t now_ms = 0, std::int64_t step_ms = 0)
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

using ManualClock = ManualClockOf<Clock>;

}  // namespace trelmont::clock
