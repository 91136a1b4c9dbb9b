#include "trelmont/clock/clock.hpp"

#include <sys/time.h>

namespace trelmont::clock {

std::int64_t Epoch::now() const {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<std::int64_t>(tv.tv_sec) * 1000 + static_cast<std::int64_t>(tv.tv_usec) / 1000;
}

}  // namespace trelmont::clock
