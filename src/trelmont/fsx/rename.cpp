/*
 * Wraps the C rename call, turning its failure into a thrown Errno.
 */
#include "trelmont/fsx/rename.hpp"

#include <cerrno>
#include <cstdio>

#include "trelmont/errno/errno.hpp"

namespace trelmont::fsx {

void rename(const std::string& from, const std::string& to) {
  // c_str() would be cut at an embedded NUL and name another path.
  if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) {
    throw errno_::Errno(EINVAL);
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) throw errno_::Errno(errno_::get());
}

}  // namespace trelmont::fsx
