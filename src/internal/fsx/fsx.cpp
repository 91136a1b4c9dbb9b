#include "internal/fsx/fsx.hpp"

#include <cerrno>
#include <cstdio>

#include "trelmont/errno/errno.hpp"

namespace internal::fsx {

void truncate(const trelmont::fsx::File& file, std::int64_t length) { trelmont::fsx::truncate(file, length); }

void rename(const std::string& from, const std::string& to) {
  if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) {
    throw trelmont::errno_::Errno(EINVAL);
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) throw trelmont::errno_::Errno(trelmont::errno_::get());
}

}  // namespace internal::fsx
