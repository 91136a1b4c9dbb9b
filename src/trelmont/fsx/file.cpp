/*
 * A descriptor has one owning File at a time, with -1 for none, so moving or closing resets the
 * holder and no number is closed twice; opening and writing run on worker threads, truncation on
 * the caller's.
 */
#include "trelmont/fsx/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
#include "trelmont/errno/errno.hpp"
#include "trelmont/fsx/sys.hpp"

namespace trelmont::fsx {

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void File::close() {
  // Given up first, so a throw below leaves nothing for the destructor to close again.
  int fd = release();
  if (fd < 0) return;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) throw platform::OsError(errno, "close");
}

platform::Task<File> File::open(std::string path, OpenOptions options) {
  int flags = O_CLOEXEC;
  if (options.read && options.write) {
    flags |= O_RDWR;
  } else if (options.write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (options.create) flags |= O_CREAT;
  if (options.truncate) flags |= O_TRUNC;
  if (options.append) flags |= O_APPEND;
  int fd = co_await platform::run_blocking([&] { return sys::open_or_throw(path, flags, options.mode); });
  co_return File(fd);
}

platform::Task<void> File::write_all(std::string bytes) {
  // Copies the number without owning it: this File must stay open until the task finishes.
  int fd = fd_;
  co_await platform::run_blocking([fd, &bytes] { sys::write_fully(fd, bytes); });
}

void truncate(const File& file, std::int64_t length) {
  if (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0) throw errno_::Errno(errno_::get());
}

}  // namespace trelmont::fsx
