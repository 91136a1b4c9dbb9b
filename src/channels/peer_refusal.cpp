/*
 * Rethrows the captured failure and picks the peer's text by its type, so a failure type without
 * its own handler ends as "an internal error".
 */
#include "channels/peer_refusal.hpp"

#include <cstring>

#include "channels/intake/line_file.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/lock.hpp"

namespace channels {

std::string peer_failure_reason(std::exception_ptr failure) {
  try {
    // `failure` must not be null here.
    std::rethrow_exception(failure);
  } catch (const intake::RefusedFile& refused) {
    return "a file of the intake store is left alone: " + refused.reason();
  } catch (const trelmont::fsx::LockBusy&) {
    return "another process holds the intake store";
  } catch (const platform::OsError& error) {
    return std::strerror(error.code());
  } catch (...) {
    return "an internal error";
  }
}

}  // namespace channels
