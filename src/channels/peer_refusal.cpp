#include "channels/peer_refusal.hpp"

#include <cstring>

#include "platform/error.hpp"
#include "trelmont/fsx/lock.hpp"

namespace channels {

std::string peer_failure_reason(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const trelmont::fsx::LockBusy&) {
    return "another process holds the intake store";
  } catch (const platform::OsError& error) {
    return std::strerror(error.code());
  } catch (...) {
    return "an internal error";
  }
}

}  // namespace channels
