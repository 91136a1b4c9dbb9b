#pragma once
// Whether a failure held as an exception_ptr is of a type (or of one derived from it), or the operating
// system's error of one errno, for code that took a failure whole (to await before it goes on,
// platform::failure_of) and answers one kind of it otherwise.

#include <exception>

#include "platform/error.hpp"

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

// Whether the failure is the operating system's error `code` (an OsError of that errno; ENOENT: no such file
// or directory).
inline bool failure_is_errno(const std::exception_ptr& failure, int code) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const OsError& e) {
    return e.code() == code;
  } catch (...) {
    return false;
  }
}

}  // namespace platform
