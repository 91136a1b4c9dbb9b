#pragma once
// Whether a failure held as an exception_ptr is of a type (or of one derived from it), for code that took a
// failure whole (to await before it goes on, platform::failure_of) and answers one type of it otherwise.

#include <exception>

namespace platform {

template <class E>
bool failure_is(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace platform
