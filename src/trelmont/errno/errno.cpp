#include "trelmont/errno/errno.hpp"

#include <cerrno>
#include <cstring>

#include "platform/text/utf.hpp"

namespace trelmont::errno_ {

std::string Errno::text() const {
  // strerror_r (GNU form) returns a message that may live in the given buffer or in static storage.
  char buf[256];
  const char* message = ::strerror_r(code_, buf, sizeof buf);
  return platform::utf::decode_lossy(message ? message : "");
}

std::int32_t get() { return errno; }

const std::int32_t eexist = EEXIST;
const std::int32_t enametoolong = ENAMETOOLONG;
const std::int32_t eacces = EACCES;
const std::int32_t eagain = EAGAIN;
const std::int32_t enoent = ENOENT;
const std::int32_t ebadf = EBADF;
const std::int32_t einval = EINVAL;
const std::int32_t enotty = ENOTTY;
const std::int32_t erange = ERANGE;

}  // namespace trelmont::errno_
