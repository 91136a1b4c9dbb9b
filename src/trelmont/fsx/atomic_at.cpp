#include "trelmont/fsx/atomic_at.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/error.hpp"
#include "trelmont/fsx/sys.hpp"

namespace trelmont::fsx {

using platform::OsError;

int create_temporary_at(int dir_fd, const std::string& name, std::uint32_t mode, std::string& temp_name,
                        const std::string& shown) {
  static std::atomic<std::uint64_t> counter{0};
  // A name the kernel would read short (an embedded NUL) could meet an existing entry on every try.
  sys::c_path(name, "open");
  for (;;) {
    temp_name =
        "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
    int fd = ::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    // A leftover of an earlier process with the same id: take the next name.
    if (errno == EEXIST || errno == EINTR) continue;
    throw OsError(errno, "open", shown);
  }
}

void replace_at(int dir_fd, const std::string& name, std::string_view bytes,
                std::optional<std::uint32_t> mode, const std::string& shown) {
  std::string temp_name;
  int fd = create_temporary_at(dir_fd, name, mode ? 0600 : 0644, temp_name, shown);
  try {
    sys::naming(shown, [&] { sys::write_fully(fd, bytes); });
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) throw OsError(errno, "fchmod", shown);
    if (::fsync(fd) != 0) throw OsError(errno, "fsync", shown);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0 && errno != EINTR) throw OsError(errno, "close", shown);
    if (::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0)
      throw OsError(errno, "rename", shown);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    throw;
  }
  // Flushes the directory so the rename itself survives a crash; file systems that cannot sync a directory
  // answer EINVAL, which is not a failure of the write.
  if (::fsync(dir_fd) != 0 && errno != EINVAL) throw OsError(errno, "fsync", shown);
}

}  // namespace trelmont::fsx
