#pragma once
// Operations whose failure the caller passes over: their answer, or a fallback when they fail. A cancel is
// no failure of the operation and always passes through, so that a cancelled task stops.
//
//   bool present = co_await value_or_on_failure(false, [&] { return trelmont::fsx::exists(path); });

#include "platform/async.hpp"
#include "platform/error.hpp"

namespace job {

// The value of the task `operation()` gives, or `fallback` when it fails.
template <class T, class Operation>
platform::Task<T> value_or_on_failure(T fallback, Operation operation) {
  try {
    co_return co_await operation();
  } catch (const platform::CancelledError&) {
    throw;
  } catch (...) {
    co_return fallback;
  }
}

// Whether the task `operation()` gives completed; false when it failed.
template <class Operation>
platform::Task<bool> completes(Operation operation) {
  try {
    co_await operation();
    co_return true;
  } catch (const platform::CancelledError&) {
    throw;
  } catch (...) {
    co_return false;
  }
}

}  // namespace job
