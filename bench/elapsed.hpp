#pragma once
// Wall time since a steady-clock mark, in milliseconds, as the benchmarks print it.
#include <chrono>

namespace bench {

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
