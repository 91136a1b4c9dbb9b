#include "trelmont/fsx/sys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/error.hpp"

namespace trelmont::fsx::sys {

const char* c_path(const std::string& path, const char* operation) {
  if (path.find('\0') != std::string::npos) throw platform::OsError(EINVAL, operation, path);
  return path.c_str();
}

namespace {

// Why a file could not be created at `path` whose directory is missing: a directory that could not be made
// (a read-only or foreign file system) fails its creation silently for some callers, so the nearest
// existing ancestor tells the cause; ENOENT when it is writable (the directory is merely missing).
int missing_directory_cause(const std::string& path) {
  std::string dir = path;
  for (;;) {
    auto slash = dir.find_last_of('/');
    if (slash == std::string::npos) return ENOENT;
    dir.resize(slash == 0 ? 1 : slash);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return ENOENT;
      if (dir == "/") return ENOENT;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return errno;
    return ENOENT;
  }
}

}  // namespace

int open_or_throw(const std::string& path, int flags, std::uint32_t mode) {
  const char* p = c_path(path, "open");
  for (;;) {
    int fd = ::open(p, flags, static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    const int err = errno;
    if (err == ENOENT && (flags & O_CREAT) != 0)
      throw platform::OsError(missing_directory_cause(path), "open", path);
    throw platform::OsError(err, "open", path);
  }
}

namespace {

std::size_t size_hint(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    return static_cast<std::size_t>(st.st_size);
  return 0;
}

// Writes all of `bytes`: by pwrite from `offset` when there is one, else by write at the current position.
void write_until_done(int fd, std::string_view bytes, std::optional<std::int64_t> offset) {
  while (!bytes.empty()) {
    ssize_t n = offset ? ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(*offset))
                       : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw platform::OsError(errno, "write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (offset) *offset += n;
  }
}

}  // namespace

std::string pread_up_to(int fd, std::uint64_t max_bytes) {
  std::string out(std::min<std::uint64_t>(size_hint(fd), max_bytes) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > max_bytes) break;
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes + 1, used * 2 + 4096)));
    }
    ssize_t n = ::pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw platform::OsError(errno, "read");
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

void write_fully(int fd, std::string_view bytes) { write_until_done(fd, bytes, std::nullopt); }

void pwrite_fully(int fd, std::string_view bytes, std::int64_t offset) {
  write_until_done(fd, bytes, offset);
}

void close_or_throw(int fd, const std::string& path) {
  if (::close(fd) != 0 && errno != EINTR) throw platform::OsError(errno, "close", path);
}

struct flock whole_file_write_lock() {
  struct flock region{};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = 0;
  region.l_len = 0;
  region.l_pid = 0;
  return region;
}

}  // namespace trelmont::fsx::sys
