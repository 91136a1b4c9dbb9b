#include "channels/intake/line_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace channels::intake {

using platform::OsError;

namespace {

// Closes the descriptor when the scope ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The directory with its parents; the directory itself owner-only, as what it holds is the users' messages.
void make_private_directory(const std::string& dir) {
  const std::string parent = trelmont::pathx::dirname(dir);
  if (parent != dir) trelmont::fsx::make_directory_blocking(parent, true, true);
  if (::mkdir(trelmont::fsx::sys::c_path(dir, "mkdir"), 0700) != 0 && errno != EEXIST)
    throw OsError(errno, "mkdir", dir);
}

void sync_directory(const std::string& dir) {
  Fd d{trelmont::fsx::sys::open_or_throw(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)};
  if (::fsync(d.fd) != 0 && errno != EINVAL) throw OsError(errno, "fsync", dir);
}

// The file opened for reading and appending; a missing one is created, with its directory, and the new
// name flushed so that it outlives a power failure like the lines written to it.
int open_log(const std::string& path) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  const char* p = trelmont::fsx::sys::c_path(path, "open");
  for (;;) {
    int fd = ::open(p, kFlags);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != ENOENT) throw OsError(errno, "open", path);
    const std::string dir = trelmont::pathx::dirname(path);
    make_private_directory(dir);
    fd = ::open(p, kFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) continue;  // another process made it meanwhile
    if (fd < 0) throw OsError(errno, "open", path);
    Fd opened{fd};
    sync_directory(dir);
    opened.fd = -1;
    return fd;
  }
}

}  // namespace

void LineFile::refresh(const std::function<void()>& reset,
                       const std::function<void(std::string_view)>& fold) {
  Fd file{open_log(path_)};
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) throw OsError(errno, "stat", path_);
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  const auto size = static_cast<std::int64_t>(st.st_size);
  if (!known_ || device != device_ || inode != inode_ || size < end_) {
    known_ = true;
    device_ = device;
    inode_ = inode;
    offset_ = end_ = 0;
    torn_ = 0;
    reset();
  }
  if (size == end_) return;
  std::string bytes(static_cast<std::size_t>(size - offset_), '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    ssize_t n = ::pread(file.fd, bytes.data() + used, bytes.size() - used,
                        static_cast<off_t>(offset_) + static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError(errno, "read", path_);
    if (n == 0) break;  // shorter than its size a moment ago: read the rest next time
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  std::string_view rest(bytes);
  for (std::size_t at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n')) {
    fold(rest.substr(0, at));
    rest.remove_prefix(at + 1);
    offset_ += static_cast<std::int64_t>(at + 1);
  }
  end_ = offset_ + static_cast<std::int64_t>(rest.size());
}

void LineFile::append(std::string_view lines) {
  Fd file{open_log(path_)};
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) throw OsError(errno, "stat", path_);
  const auto size = static_cast<std::int64_t>(st.st_size);
  // An unfinished last line is ended first, so that it stays one line of its own that readers skip.
  std::string bytes;
  const bool unfinished = size > offset_;
  if (unfinished) bytes = "\n";
  bytes.append(lines);
  try {
    trelmont::fsx::sys::write_fully(file.fd, bytes);
    if (::fdatasync(file.fd) != 0) throw OsError(errno, "fdatasync", path_);
  } catch (const OsError&) {
    // Nothing of a failed append stays: a part of a line would end the next one's first line.
    if (::ftruncate(file.fd, static_cast<off_t>(size)) == 0) (void)::fdatasync(file.fd);
    throw;
  }
  if (unfinished) ++torn_;
  offset_ = end_ = size + static_cast<std::int64_t>(bytes.size());
}

void LineFile::replace(std::string_view content) {
  trelmont::fsx::write_atomic_blocking(path_, content, 0600);
  struct stat st{};
  if (::stat(trelmont::fsx::sys::c_path(path_, "stat"), &st) != 0) throw OsError(errno, "stat", path_);
  known_ = true;
  device_ = static_cast<std::uint64_t>(st.st_dev);
  inode_ = static_cast<std::uint64_t>(st.st_ino);
  offset_ = end_ = static_cast<std::int64_t>(st.st_size);
  torn_ = 0;
}

}  // namespace channels::intake
