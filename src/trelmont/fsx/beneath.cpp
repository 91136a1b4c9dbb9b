#include "trelmont/fsx/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/confine.hpp"
#include "trelmont/fsx/directory.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace trelmont::fsx {

using platform::OsError;

bool is_outside(const std::exception& e) {
  const auto* os = dynamic_cast<const OsError*>(&e);
  return os != nullptr && os->code() == EXDEV;
}

namespace {

constexpr int kBaseFlags = O_CLOEXEC | O_NOCTTY;

// openat2 with `resolve`; -1 with errno (ENOSYS where the kernel or the headers lack it). A rename elsewhere
// on the system during the lookup makes the kernel answer EAGAIN; the lookup is then simply repeated.
int openat2_with(int dir_fd, const char* name, int flags, std::uint32_t mode, std::uint64_t resolve) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    int fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, name, &how, sizeof how));
    if (fd >= 0 || (errno != EINTR && (errno != EAGAIN || attempt >= 64))) return fd;
  }
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Without openat2: the components one by one from the root, following no symbolic link at all (a link
// gives ELOOP or ENOTDIR).
int walk_no_links(int root_fd, const std::string& relative, int flags, std::uint32_t mode) {
  if (relative.empty()) return ::openat(root_fd, ".", flags, static_cast<mode_t>(mode));
  int dir = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return -1;
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = relative.find('/', from);
    bool last = slash == std::string::npos;
    std::string part = relative.substr(from, last ? std::string::npos : slash - from);
    int next = -1;
    if (part == "..") {
      errno = EXDEV;
    } else if (last) {
      next = ::openat(dir, part.c_str(), flags | O_NOFOLLOW, static_cast<mode_t>(mode));
    } else {
      next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kBaseFlags);
    }
    int saved = errno;
    ::close(dir);
    errno = saved;
    if (next < 0 || last) return next;
    dir = next;
    from = slash + 1;
  }
}

// Opens with every link refused: openat2 beneath without links, or the walk.
int open_no_links(int root_fd, const std::string& relative, int flags, std::uint32_t mode) {
  int fd = openat2_with(root_fd, relative.empty() ? "." : sys::c_path(relative, "open"), flags, mode,
                        RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0 || errno != ENOSYS) return fd;
  return walk_no_links(root_fd, relative, flags, mode);
}

// The resolved form of `root`/`relative` taken back below the resolved root, or nothing (errno EXDEV) when
// it lies outside or cannot be resolved. The final component is resolved too unless `follow_last` is false.
std::optional<std::string> resolved_relative(const std::string& root, const std::string& relative,
                                             bool follow_last) {
  std::optional<std::string> real_root = resolve_existing_prefix(root);
  std::string dir = relative;
  std::string last;
  if (!follow_last) {
    std::size_t slash = relative.rfind('/');
    dir = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    last = slash == std::string::npos ? relative : relative.substr(slash + 1);
  }
  std::optional<std::string> real = resolve_existing_prefix(dir.empty() ? root : root + "/" + dir);
  if (!real_root || !real || !is_within_text(*real_root, *real)) {
    errno = EXDEV;
    return std::nullopt;
  }
  std::string rest = *real == *real_root ? std::string()
                     : *real_root == "/" ? real->substr(1)
                                         : real->substr(real_root->size() + 1);
  if (!last.empty()) rest = rest.empty() ? last : rest + "/" + last;
  return rest;
}

int open_beneath(const std::string& root, int root_fd, const std::string& relative, int flags,
                 std::uint32_t mode) {
  // openat2 refuses flags that mean nothing for a path-only descriptor.
  flags =
      (flags & O_PATH) != 0 ? (flags & (O_PATH | O_DIRECTORY | O_NOFOLLOW)) | O_CLOEXEC : flags | kBaseFlags;
  int fd = openat2_with(root_fd, relative.empty() ? "." : sys::c_path(relative, "open"), flags, mode,
                        RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return fd;
  if (errno == ENOSYS) {
    fd = walk_no_links(root_fd, relative, flags, mode);
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR && errno != EXDEV)) return fd;
  } else if (errno != EXDEV) {
    return -1;
  }
  // A link on the way is absolute or climbs out and back in: accepted when it resolves inside, and then
  // opened by the resolved name with no link followed, so nothing swapped in since can redirect it.
  std::optional<std::string> rest = resolved_relative(root, relative, (flags & O_NOFOLLOW) == 0);
  if (!rest) return -1;
  return open_no_links(root_fd, *rest, flags, mode);
}

// Refuses what a confined read may not take, as the record readers report it.
void check_regular(const struct stat& st, const std::string& path, std::uint64_t max_bytes) {
  if (!S_ISREG(st.st_mode)) throw bounds::not_regular(path, S_ISDIR(st.st_mode));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw bounds::larger_than(path, max_bytes);
}

// The status of an entry of `dir` without following a link; nothing when it does not exist.
std::optional<struct stat> entry_status(int dir, const std::string& name, const std::string& path) {
  struct stat st{};
  if (::fstatat(dir, sys::c_path(name, "stat"), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  throw OsError(errno, "lstat", path);
}

// A writable target must be missing or a regular file; a link in the final component is never followed.
void check_writable(const std::optional<struct stat>& st, const std::string& path) {
  if (!st) return;
  if (S_ISLNK(st->st_mode)) throw OsError(ELOOP, "open", path);
  if (!S_ISREG(st->st_mode)) throw OsError(EINVAL, "open (not a regular file)", path);
}

}  // namespace

Beneath::Beneath(std::string root) : root_(std::move(root)) {
  const std::string name = root_.empty() ? std::string(".") : root_;
  int fd = ::open(sys::c_path(name, "open"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, "open", root_);
  root_fd_ = File(fd);
}

std::optional<std::string> Beneath::relative_to(const std::string& root, const std::string& path) {
  if (path == root) return std::string();
  if (!is_within_text(root, path)) return std::nullopt;
  return path.substr(root == "/" ? 1 : root.size() + 1);
}

std::string Beneath::full(const std::string& relative) const {
  return relative.empty() ? root_ : pathx::join(root_, relative);
}

File Beneath::open(const std::string& relative, int flags, std::uint32_t mode) const {
  std::string path = full(relative);
  if (relative.find('\0') != std::string::npos) throw OsError(EINVAL, "open", path);
  int fd = open_beneath(root_, this->fd(), relative, flags, mode);
  if (fd < 0) throw OsError(errno, "open", path);
  return File(fd);
}

bool Beneath::leads_outside(const std::string& relative) const {
  if (relative.find('\0') != std::string::npos) return false;
  int fd = open_beneath(root_, this->fd(), relative, O_PATH, 0);
  if (fd < 0) return errno == EXDEV;
  ::close(fd);
  return false;
}

File Beneath::open_regular(const std::string& relative, std::uint64_t max_bytes, struct stat* st) const {
  std::string path = full(relative);
  // Non-blocking, so a FIFO opens at once (and is then refused) instead of waiting for a writer.
  File file = open(relative, O_RDONLY | O_NONBLOCK);
  struct stat status{};
  if (::fstat(file.fd(), &status) != 0) throw OsError(errno, "stat", path);
  check_regular(status, path, max_bytes);
  // Reads of a regular file never block; the flag is dropped so that no caller sees EAGAIN.
  ::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
  if (st) *st = status;
  return file;
}

std::string read_descriptor(int fd, const std::string& path, std::uint64_t max_bytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) st = {};  // the size is only a hint: read on to the end without it
  return read_descriptor_with_status(fd, path, max_bytes, st);
}

std::string read_descriptor_with_status(int fd, const std::string& path, std::uint64_t max_bytes,
                                        const struct stat& st) {
  std::string bytes;
  read_descriptor_into(fd, path, max_bytes, st, bytes);
  return bytes;
}

void read_descriptor_into(int fd, const std::string& path, std::uint64_t max_bytes, const struct stat& st,
                          std::string& bytes) {
  const bool regular = S_ISREG(st.st_mode);
  const std::uint64_t hint = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Never more than the bound plus one byte is taken in.
  bytes.resize(static_cast<std::size_t>(std::min(hint, max_bytes) + 1));
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > max_bytes) throw bounds::larger_than(path, max_bytes);
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes + 1, used * 2 + 4096)));
    }
    const std::size_t asked = bytes.size() - used;
    ssize_t n = ::read(fd, bytes.data() + used, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, "read", path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A regular file that gave all its status promised and answered short of the space offered has ended:
    // no further read just to see the end.
    if (regular && static_cast<std::size_t>(n) < asked && used >= hint) break;
  }
  if (used > max_bytes) throw bounds::larger_than(path, max_bytes);
  bytes.resize(used);
}

std::string read_descriptor_prefix(int fd, const std::string& path, std::uint64_t count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, "read", path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

std::string Beneath::read_regular(const std::string& relative, std::uint64_t max_bytes) const {
  struct stat st{};
  File file = open_regular(relative, max_bytes, &st);
  return read_descriptor_with_status(file.fd(), full(relative), max_bytes, st);
}

std::string read_regular_beneath(const std::string& root, const std::string& path, std::uint64_t max_bytes) {
  std::optional<std::string> relative = Beneath::relative_to(root, path);
  if (!relative) throw OsError(EXDEV, "open", path);
  return Beneath(root).read_regular(*relative, max_bytes);
}

void Beneath::make_directories(const std::string& relative) const {
  // Each prefix is opened beneath the root; a missing one is made in its already opened parent.
  std::size_t from = 0;
  File dir = open("", O_RDONLY | O_DIRECTORY);
  while (from < relative.size()) {
    std::size_t slash = relative.find('/', from);
    std::size_t end = slash == std::string::npos ? relative.size() : slash;
    std::string prefix = relative.substr(0, end);
    std::string name = relative.substr(from, end - from);
    int fd = open_beneath(root_, this->fd(), prefix, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.fd(), sys::c_path(name, "mkdir"), 0755) != 0 && errno != EEXIST) {
        throw OsError(errno, "mkdir", full(prefix));
      }
      fd = open_beneath(root_, this->fd(), prefix, O_RDONLY | O_DIRECTORY, 0);
    }
    if (fd < 0) throw OsError(errno, errno == EXDEV ? "open" : "mkdir", full(prefix));
    dir = File(fd);
    from = end + 1;
  }
}

Beneath::Parent Beneath::parent(const std::string& relative, bool create) const {
  std::size_t slash = relative.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (name.empty()) throw OsError(EISDIR, "open", full(relative));
  if (create) make_directories(dir);
  return Parent{open(dir, O_RDONLY | O_DIRECTORY), std::move(name)};
}

File Beneath::open_writable(const Parent& p, const std::string& path, int access, std::uint32_t mode,
                            bool exclusive) {
  if (!exclusive) check_writable(entry_status(p.dir.fd(), p.name, path), path);
  int flags = access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | kBaseFlags | (exclusive ? O_EXCL : 0);
  int fd = ::openat(p.dir.fd(), sys::c_path(p.name, "open"), flags, static_cast<mode_t>(mode));
  // A FIFO with no reader refuses a non-blocking writer with ENXIO: it is no regular file either.
  if (fd < 0 && errno == ENXIO) throw OsError(EINVAL, "open (not a regular file)", path);
  if (fd < 0) throw OsError(errno, "open", path);
  File file(fd);
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) throw OsError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) throw OsError(EINVAL, "open (not a regular file)", path);
  ::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

bool Beneath::exists(const std::string& relative) const {
  std::string path = full(relative);
  if (relative.find('\0') != std::string::npos) throw OsError(EINVAL, "access", path);
  int fd = open_beneath(root_, this->fd(), relative, O_PATH, 0);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == ENOENT) return false;
  throw OsError(errno, "access", path);
}

void Beneath::write_file(const std::string& relative, std::string_view bytes, std::uint32_t mode,
                         BeneathWriteOptions how) const {
  std::string path = full(relative);
  Parent p = parent(relative, how.create_parents);
  File file = open_writable(p, path, O_WRONLY | O_DSYNC, mode, how.exclusive);
  // Truncated only now that the descriptor shows a regular file.
  if (::ftruncate(file.fd(), 0) != 0) throw OsError(errno, "truncate", path);
  sys::write_fully(file.fd(), bytes);
  sys::close_or_throw(file.release(), path);
}

void Beneath::replace_file(const std::string& relative, std::string_view bytes,
                           std::optional<std::uint32_t> new_mode, bool create_parents) const {
  std::string path = full(relative);
  Parent p = parent(relative, create_parents);
  std::optional<struct stat> st = entry_status(p.dir.fd(), p.name, path);
  check_writable(st, path);
  std::optional<std::uint32_t> mode = new_mode;
  if (st) mode = static_cast<std::uint32_t>(st->st_mode & 07777);
  replace_at(p.dir.fd(), p.name, bytes, mode, path);
}

void Beneath::remove(const std::string& relative) const {
  std::string path = full(relative);
  if (relative.empty()) throw OsError(EBUSY, "remove", path);
  // A name that leads outside is refused before anything is removed; what is removed afterwards is only
  // ever the entry inside its (confined) parent directory, a link as the link itself.
  if (leads_outside(relative)) throw OsError(EXDEV, "remove", path);
  Parent p = parent(relative, false);
  if (::unlinkat(p.dir.fd(), sys::c_path(p.name, "unlink"), 0) == 0) return;
  if (errno == EISDIR && ::unlinkat(p.dir.fd(), p.name.c_str(), AT_REMOVEDIR) == 0) return;
  throw OsError(errno, "remove", path);
}

void Beneath::rename(const std::string& from, const std::string& to, bool create_parents) const {
  Parent source = parent(from, false);
  Parent target = parent(to, create_parents);
  if (::renameat(source.dir.fd(), sys::c_path(source.name, "rename"), target.dir.fd(),
                 sys::c_path(target.name, "rename")) != 0) {
    throw OsError(errno, "rename", full(from));
  }
}

std::vector<DirectoryEntry> Beneath::list(const std::string& relative, const std::string& shown) const {
  int fd = open_beneath(root_, this->fd(), relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
  if (fd < 0) throw OsError(errno, errno == EXDEV ? "open" : "opendir", shown);
  File dir_file(fd);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_file.fd()), &::closedir);
  if (!dir) throw OsError(errno, "opendir", shown);
  dir_file.release();
  return read_entries(dir.get(), shown);
}

}  // namespace trelmont::fsx
