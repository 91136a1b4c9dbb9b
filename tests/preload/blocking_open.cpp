// Loaded into the built executable by a test (LD_PRELOAD): an open of a path that ends in the text of
// BLOCKING_OPEN_SUFFIX is made a blocking one (O_NONBLOCK taken off), as a reader that opens without care
// would make it, in the program named BLOCKING_OPEN_PROGRAM alone (not in the git it starts, say). A FIFO
// there that nobody opens for writing then holds the opening thread in the open system call for good. Just
// before such an open, the file BLOCKING_OPEN_MARK is created, so the test knows the thread is held.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

bool held_here(const char* path) {
  const char* suffix = std::getenv("BLOCKING_OPEN_SUFFIX");
  const char* program = std::getenv("BLOCKING_OPEN_PROGRAM");
  if (path == nullptr || suffix == nullptr || *suffix == '\0') return false;
  if (program == nullptr || std::strcmp(program, program_invocation_short_name) != 0) return false;
  const std::size_t n = std::strlen(path);
  const std::size_t k = std::strlen(suffix);
  return n >= k && std::strcmp(path + n - k, suffix) == 0;
}

OpenAt real_openat() {
  static auto* fn = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
  return fn;
}

int open_through(int dir, const char* path, int flags, mode_t mode) {
  if (held_here(path)) {
    if (const char* mark = std::getenv("BLOCKING_OPEN_MARK")) {
      const int fd = real_openat()(AT_FDCWD, mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    flags &= ~O_NONBLOCK;
  }
  return real_openat()(dir, path, flags, mode);
}

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-pro-type-vararg): the C library's own signatures
extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_through(AT_FDCWD, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_through(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_through(dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_through(dir, path, flags, mode);
}
// NOLINTEND(cppcoreguidelines-pro-type-vararg)
