#include "channels/intake/line_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace channels::intake {

using platform::OsError;

namespace {

// Closes the descriptor when the scope ends.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why what `st` describes is no private folder (kind `S_IFDIR`) or record (`S_IFREG`) of this user; empty
// when it is one. A folder of this user with another mode passes: it is set back.
std::string untrusted(const struct stat& st, mode_t kind) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if ((st.st_mode & S_IFMT) != kind)
    return kind == S_IFDIR ? "it is not a folder" : "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (kind == S_IFREG && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "group or other users can write it (mode " + octal_mode(st.st_mode) + ")";
  return {};
}

// The refusal of the entry `name` of `dir` that could not be opened with `error`, or OsError when it is
// something else (a missing entry, a failing disk).
[[noreturn]] void refuse_entry(int dir, const std::string& name, const std::string& shown, int error,
                               mode_t kind) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    std::string why = untrusted(st, kind);
    if (!why.empty()) throw RefusedFile(shown, why);
  }
  throw OsError(error, "open", shown);
}

std::vector<std::string> last_components(std::string dir, std::size_t count, std::string& top) {
  std::vector<std::string> names(count);
  for (std::size_t i = count; i-- > 0;) {
    const std::string parent = trelmont::pathx::dirname(dir);
    if (parent == dir) throw OsError(EINVAL, "open", dir);
    names[i] = std::string(trelmont::pathx::basename(dir));
    dir = parent;
  }
  top = dir;
  return names;
}

// The file opened for reading and appending, without blocking on what is no regular file; a missing one
// is created, and the new name flushed so that it outlives a power failure like the lines written to it.
int open_log(const std::string& path, std::size_t private_folders) {
  Fd dir{open_private_folder(trelmont::pathx::dirname(path), private_folders)};
  const std::string name(trelmont::pathx::basename(path));
  trelmont::fsx::sys::c_path(name, "open");
  constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  Fd file;
  for (;;) {
    file.fd = ::openat(dir.fd, name.c_str(), kFlags);
    if (file.fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != ENOENT) refuse_entry(dir.fd, name, path, errno, S_IFREG);
    file.fd = ::openat(dir.fd, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (file.fd < 0 && errno == EEXIST) continue;  // another process made it meanwhile
    if (file.fd < 0) throw OsError(errno, "open", path);
    if (::fsync(dir.fd) != 0 && errno != EINVAL) throw OsError(errno, "fsync", path);
    break;
  }
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) throw OsError(errno, "stat", path);
  if (std::string why = untrusted(st, S_IFREG); !why.empty()) throw RefusedFile(path, why);
  // A regular file: reads and writes wait for the disk as they should.
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw OsError(errno, "fcntl", path);
  return file.release();
}

}  // namespace

int open_private_folder(const std::string& dir, std::size_t private_folders) {
  std::string top;
  const std::vector<std::string> names = last_components(dir, private_folders, top);
  trelmont::fsx::make_directory_blocking(top, true, true);
  Fd at{trelmont::fsx::sys::open_or_throw(top, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)};
  std::string shown = top;
  for (const std::string& name : names) {
    shown += "/" + name;
    trelmont::fsx::sys::c_path(name, "open");
    if (::mkdirat(at.fd, name.c_str(), 0700) != 0 && errno != EEXIST) throw OsError(errno, "mkdir", shown);
    Fd next{::openat(at.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (next.fd < 0) refuse_entry(at.fd, name, shown, errno, S_IFDIR);
    struct stat st{};
    if (::fstat(next.fd, &st) != 0) throw OsError(errno, "stat", shown);
    if (std::string why = untrusted(st, S_IFDIR); !why.empty()) throw RefusedFile(shown, why);
    if ((st.st_mode & 07777) != 0700 && ::fchmod(next.fd, 0700) != 0) throw OsError(errno, "chmod", shown);
    std::swap(at.fd, next.fd);
  }
  return at.release();
}

LineFile::LineFile(std::string path, std::size_t private_folders)
    : path_(std::move(path)), private_folders_(private_folders) {}

LineFile::~LineFile() {
  if (held_ >= 0) ::close(held_);
}

LineFile::LineFile(LineFile&& other) noexcept
    : path_(std::move(other.path_)),
      private_folders_(other.private_folders_),
      held_(std::exchange(other.held_, -1)),
      offset_(other.offset_),
      end_(other.end_),
      torn_(other.torn_) {}

LineFile& LineFile::operator=(LineFile&& other) noexcept {
  if (this != &other) {
    if (held_ >= 0) ::close(held_);
    path_ = std::move(other.path_);
    private_folders_ = other.private_folders_;
    held_ = std::exchange(other.held_, -1);
    offset_ = other.offset_;
    end_ = other.end_;
    torn_ = other.torn_;
  }
  return *this;
}

void LineFile::hold(int fd) {
  if (held_ >= 0) ::close(held_);
  held_ = fd;
}

void LineFile::refresh(const std::function<void()>& reset,
                       const std::function<void(std::string_view)>& fold) {
  Fd file{open_log(path_, private_folders_)};
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) throw OsError(errno, "stat", path_);
  const auto size = static_cast<std::int64_t>(st.st_size);
  // The file read before is still open, so no other file can have its device and inode.
  struct stat before{};
  const bool same =
      held_ >= 0 && ::fstat(held_, &before) == 0 && before.st_dev == st.st_dev && before.st_ino == st.st_ino;
  if (!same || size < end_) {
    hold(file.release());
    offset_ = end_ = 0;
    torn_ = 0;
    reset();
  }
  if (size == end_) return;
  std::string bytes(static_cast<std::size_t>(size - offset_), '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    ssize_t n = ::pread(held_, bytes.data() + used, bytes.size() - used,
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
  Fd file{open_log(path_, private_folders_)};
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
  {
    Fd dir{open_private_folder(trelmont::pathx::dirname(path_), private_folders_)};
    trelmont::fsx::replace_at(dir.fd, std::string(trelmont::pathx::basename(path_)), content, 0600, path_);
  }
  Fd file{open_log(path_, private_folders_)};
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) throw OsError(errno, "stat", path_);
  hold(file.release());
  offset_ = end_ = static_cast<std::int64_t>(st.st_size);
  torn_ = 0;
}

}  // namespace channels::intake
