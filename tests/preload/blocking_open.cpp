// Loaded into the built executable by a test (LD_PRELOAD): an open of a path that ends in the text of
// BLOCKING_OPEN_SUFFIX is made a blocking one (O_NONBLOCK taken off), as a reader that opens without care
// would make it, in the program named BLOCKING_OPEN_PROGRAM alone (not in the git it starts, say). A FIFO
// there that nobody opens for writing then holds the opening thread in the open system call for good. Just
// before such an open, the file BLOCKING_OPEN_MARK is created, so the test knows the thread is held. The
// C library's open family is taken over, and openat2 made through syscall(2), which the file layer's open
// beneath a folder uses.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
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

void mark_held() {
  if (const char* mark = std::getenv("BLOCKING_OPEN_MARK")) {
    const int fd = real_openat()(AT_FDCWD, mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
}

int open_through(int dir, const char* path, int flags, mode_t mode) {
  if (held_here(path)) {
    mark_held();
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

// syscall(2) takes up to six word-sized arguments; every one is read, whichever the call uses.
extern "C" long syscall(long number, ...) {
  using Syscall = long (*)(long, ...);
  static auto* real = reinterpret_cast<Syscall>(::dlsym(RTLD_NEXT, "syscall"));
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
  if (number == SYS_openat2) {
    const char* path = reinterpret_cast<const char*>(a[1]);
    auto* how = reinterpret_cast<open_how*>(a[2]);
    if (how != nullptr && held_here(path)) {
      mark_held();
      open_how blocking = *how;
      blocking.flags &= ~static_cast<__u64>(O_NONBLOCK);
      return real(number, a[0], a[1], &blocking, a[3], a[4], a[5]);
    }
  }
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
// NOLINTEND(cppcoreguidelines-pro-type-vararg)
