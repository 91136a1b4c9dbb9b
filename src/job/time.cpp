#include "job/time.hpp"

#include <chrono>

namespace job {

namespace {
constexpr std::int64_t kWrap = std::int64_t{1} << 32;

std::int64_t distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }
}  // namespace

std::int64_t epoch_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

JobTime job_time_from_epoch_ms(std::int64_t epoch_ms) {
  return static_cast<JobTime>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(epoch_ms)));
}

std::int32_t job_time_diff(JobTime later, JobTime earlier) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(later) - static_cast<std::uint32_t>(earlier));
}

JobTime job_time_add(JobTime time, std::int32_t delta_ms) {
  return static_cast<JobTime>(static_cast<std::uint32_t>(time) + static_cast<std::uint32_t>(delta_ms));
}

std::int64_t unwrapped_epoch_ms_near(JobTime stored, std::int64_t now_ms) {
  std::int64_t base =
      static_cast<std::int64_t>(static_cast<std::uint32_t>(stored)) + (now_ms / kWrap) * kWrap;
  std::int64_t above = base + kWrap, below = base - kWrap;
  std::int64_t d_base = distance(base, now_ms), d_above = distance(above, now_ms),
               d_below = distance(below, now_ms);
  if (d_above < d_base && d_above < d_below) return above;
  if (d_below < d_base) return below;
  return base;
}

bool newer_job_time(JobTime a, JobTime b, std::int64_t now_ms) {
  return unwrapped_epoch_ms_near(a, now_ms) > unwrapped_epoch_ms_near(b, now_ms);
}

}  // namespace job
