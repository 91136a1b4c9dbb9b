/*
 * Rethrows the captured failure to sort it by type, then compares its error number with the two
 * errno values.
 */
#include "platform/disk_full.hpp"

#include <cerrno>
#include <system_error>

#include "platform/error.hpp"

namespace platform {

namespace {

bool full_code(int code) { return code == ENOSPC || code == EDQUOT; }

}  // namespace

bool is_disk_full(std::exception_ptr failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const OsError& e) {
    return full_code(e.code());
  } catch (const std::system_error& e) {
    // A number means an errno only in these two categories; another category may use the same
    // value for something else.
    return e.code().category() == std::generic_category() || e.code().category() == std::system_category()
               ? full_code(e.code().value())
               : false;
  } catch (...) {
    return false;
  }
}

}  // namespace platform
