/*
 * Turns directory, file and /proc opens into single system calls, retrying an open for as long as
 * a signal interrupts it. The openers hand back a raw descriptor that the caller must close, while
 * read_own_proc_file gives its own to a File and reports failure by exception.
 */
#include "trelmont/fsx/open.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/sys.hpp"

namespace trelmont::fsx {

int open_directory(const std::string& path) noexcept { return open_directory_at(AT_FDCWD, path.c_str()); }

int open_directory_at(int dir_fd, const char* name) noexcept {
  int fd = -1;
  do fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int openat_nonblocking(int dir_fd, const char* name, Links links) noexcept {
  // O_NONBLOCK stays set on the returned descriptor until the caller clears it.
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::NoFollow ? O_NOFOLLOW : 0);
  int fd = -1;
  do fd = ::openat(dir_fd, name, flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int open_for_append(const std::string& path, std::uint32_t mode) noexcept {
  int fd = -1;
  // The umask still applies to `mode`: 0666 under umask 022 creates 0644.
  do fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | O_APPEND, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  return fd;
}

long read_directory_records(int dir_fd, void* buffer, std::size_t size) noexcept {
  // The position lives in the open directory, so repeated calls continue where the last one
  // stopped.
  return ::syscall(SYS_getdents64, dir_fd, buffer, size);
}

std::string read_own_proc_file(std::string_view name, std::uint64_t max_bytes) {
  const std::string path = "/proc/self/" + std::string(name);
  // /proc/self is itself a link, yet it is followed: NoFollow concerns the final component alone.
  File file(openat_nonblocking(AT_FDCWD, path.c_str(), Links::NoFollow));
  if (!file.is_open()) throw platform::OsError(errno, "open", path);
  // The kernel shows a size of 0 and may answer a read short before the end: read on to the end, a byte past
  // the bound at most.
  std::string bytes = sys::naming(path, [&] { return sys::pread_up_to(file.fd(), max_bytes); });
  // The bound is inclusive: with `max_bytes` 4, four bytes are returned and a fifth raises EFBIG.
  if (bytes.size() > max_bytes) throw platform::OsError(EFBIG, "read", path);
  return bytes;
}

}  // namespace trelmont::fsx
