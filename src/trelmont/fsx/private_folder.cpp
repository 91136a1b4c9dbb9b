#include "trelmont/fsx/private_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "trelmont/fsx/directory.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace trelmont::fsx {

using platform::OsError;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A name of one component, as a C string; anything else raises EINVAL.
const char* component(const std::string& name, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw OsError(EINVAL, "open", shown);
  return name.c_str();
}

// Whether an open that failed with `error` met an entry of another kind than `kind` (a link, a folder, a
// FIFO): it is refused even when a second look finds it as it should be, since it was swapped meanwhile.
bool met_another_kind(int error, mode_t kind) {
  if (error == ELOOP) return true;
  return kind == S_IFDIR ? error == ENOTDIR : error == EISDIR || error == ENXIO;
}

// The refusal of the entry `name` of `dir` that could not be opened with `error`, or OsError when it is
// something else (a missing entry, a failing disk).
[[noreturn]] void refuse_entry(int dir, const std::string& name, const std::string& shown, int error,
                               mode_t kind) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    std::string why = untrusted_entry(st, kind);
    if (!why.empty()) throw RefusedEntry(shown, why);
  }
  if (met_another_kind(error, kind)) throw RefusedEntry(shown, "it changed while it was opened");
  throw OsError(error, "open", shown);
}

// Opens the folder `name` of `at` without following a link; -1 with errno.
int open_folder_at(int at, const char* name) {
  for (;;) {
    int fd = ::openat(at, name, kFolderFlags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

std::string untrusted_entry(const struct stat& st, mode_t kind) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if ((st.st_mode & S_IFMT) != kind)
    return kind == S_IFDIR ? "it is not a folder" : "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (kind == S_IFREG && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "group or other users can write it (mode " + octal_mode(st.st_mode) + ")";
  return {};
}

PrivateFolder PrivateFolder::walk(File at, std::string shown, const std::vector<std::string>& names,
                                  PrivateFolderOptions options) {
  if (names.empty()) throw OsError(EINVAL, "open", shown);
  const uid_t me = ::geteuid();
  struct stat st{};
  for (const std::string& name : names) {
    shown += "/" + name;
    const char* c_name = component(name, shown);
    // Opened first: an existing folder (the usual case) costs no creation attempt.
    int fd = open_folder_at(at.fd(), c_name);
    if (fd < 0 && errno == ENOENT && options.create) {
      if (::mkdirat(at.fd(), c_name, static_cast<mode_t>(options.mode)) != 0 && errno != EEXIST)
        throw OsError(errno, "mkdir", shown);
      fd = open_folder_at(at.fd(), c_name);
    }
    if (fd < 0) refuse_entry(at.fd(), name, shown, errno, S_IFDIR);
    File next(fd);
    if (::fstat(next.fd(), &st) != 0) throw OsError(errno, "stat", shown);
    if (st.st_uid != me) throw RefusedEntry(shown, untrusted_entry(st, S_IFDIR));
    if ((st.st_mode & 07777) != 0700 && options.loose != LooseFolder::Keep) {
      if (options.loose == LooseFolder::Refuse && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw RefusedEntry(shown, "group or other users can write it (mode " + octal_mode(st.st_mode) + ")");
      if (::fchmod(next.fd(), 0700) != 0) throw OsError(errno, "chmod", shown);
      st.st_mode = (st.st_mode & S_IFMT) | 0700;
    }
    at = std::move(next);
  }
  return PrivateFolder(std::make_shared<const File>(std::move(at)), std::move(shown), st, options);
}

PrivateFolder PrivateFolder::open(const std::string& base, const std::vector<std::string>& names,
                                  PrivateFolderOptions options) {
  const std::string shown = base.empty() ? std::string(".") : base;
  int fd = ::open(sys::c_path(shown, "open"), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && options.create) {
    make_directory_blocking(shown, true, true);
    fd = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) throw OsError(errno, "open", shown);
  return walk(File(fd), base, names, options);
}

namespace {

std::string real_path_of(const std::string& path, const std::string& shown) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(sys::c_path(path, "realpath"), nullptr),
                                                   &std::free);
  if (!real) throw OsError(errno, "realpath", shown);
  return real.get();
}

RefusedEntry another_users(const std::string& shown, uid_t owner) {
  return {shown, "it belongs to another user (uid " + std::to_string(owner) + ")"};
}

RefusedEntry writable_by_others(const std::string& shown, mode_t mode) {
  return {shown, "group or other users can write it (mode " + octal_mode(mode) + ")"};
}

bool open_to_others(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

// A folder the chain passes through above the product's own ones: the home, or a folder on the way to where a
// link of the user's leads. It is the user's or root's, and no group or other user can write it, unless it
// is sticky (/tmp): others may then add names to it, never rename or remove one of the user's.
void check_folder_above(const std::string& real, const std::string& shown) {
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0) throw OsError(errno, "stat", shown);
  if (!S_ISDIR(st.st_mode)) throw RefusedEntry(shown, "it is not a folder");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) throw another_users(shown, st.st_uid);
  if (open_to_others(st.st_mode) && (st.st_mode & S_ISVTX) == 0) throw writable_by_others(shown, st.st_mode);
}

// An entry of the chain itself, of this user: when it is a folder, nobody else may write it, sticky or not
// (another user's name in it would be taken for the product's). Anything else of theirs (a plain file) is
// no folder to be changed and is told by whoever opens it.
void check_chain_folder(const struct stat& st, const std::string& shown) {
  if (S_ISDIR(st.st_mode) && open_to_others(st.st_mode)) throw writable_by_others(shown, st.st_mode);
}

// Whether the real path `path` is `root` or lies beneath it.
bool beneath(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// The folders above `reached` (a real path a link of the user's leads to), up to the real home when it lies
// beneath it (the home and what is below it on the chain were checked already), else up to the root.
void check_folders_above(const std::string& reached, const std::string& home, const std::string& shown) {
  std::string at = reached;
  for (;;) {
    std::string parent = pathx::dirname(at);
    if (parent == at || (beneath(reached, home) && parent == home)) return;
    check_folder_above(parent, parent + " (on the way to " + shown + ")");
    at = std::move(parent);
  }
}

// How far the chain `names` below `base` exists, followed as open_own says: the real path of the last entry
// found (of `base` when none is) and how many names were found. Every folder on the way is one nobody else
// can change: the base and what links lead through are the user's or root's and no group or other user can
// write them (unless sticky); the folders of the chain are the user's, writable by the user alone.
std::pair<std::string, std::size_t> follow_own_chain(const std::string& base,
                                                     const std::vector<std::string>& names) {
  const uid_t me = ::geteuid();
  const std::string home = real_path_of(base.empty() ? std::string(".") : base, base);
  check_folder_above(home, base.empty() ? std::string(".") : base);
  std::string real = home;
  std::string shown = base;
  uid_t folder_owner = me;  // of the folder the next entry sits in
  std::size_t found = 0;
  for (; found < names.size(); ++found) {
    const std::string next = real + "/" + component(names[found], shown + "/" + names[found]);
    struct stat st{};
    if (::lstat(next.c_str(), &st) != 0) break;  // missing (made by the walk), or failing there
    shown += "/" + names[found];
    // Whatever sits in another user's folder is theirs to swap: it is refused as theirs. A folder of
    // theirs itself is refused when it is the last one found, else by its entry.
    if (folder_owner != me) throw another_users(shown, folder_owner);
    if (!S_ISLNK(st.st_mode)) {
      folder_owner = st.st_uid;
      if (folder_owner == me) check_chain_folder(st, shown);
      real = next;
      continue;
    }
    if (st.st_uid != me) throw another_users(shown, st.st_uid);
    // A link to nothing that exists could come to lead to a folder someone else makes there meanwhile.
    std::string reached;
    try {
      reached = real_path_of(next, shown);
    } catch (const OsError& e) {
      throw RefusedEntry(
          shown, "the folder it leads to cannot be reached (" + std::string(std::strerror(e.code())) + ")");
    }
    struct stat target{};
    if (::stat(reached.c_str(), &target) != 0) throw OsError(errno, "stat", shown);
    if (target.st_uid != me) throw another_users(shown, target.st_uid);
    check_chain_folder(target, reached + " (where " + shown + " leads)");
    check_folders_above(reached, home, shown);
    real = std::move(reached);
  }
  if (folder_owner != me) throw another_users(shown, folder_owner);
  return {real, found};
}

}  // namespace

void PrivateFolder::check_own(const std::string& base, const std::vector<std::string>& names) {
  (void)follow_own_chain(base, names);
}

PrivateFolder PrivateFolder::open_own(const std::string& base, const std::vector<std::string>& names,
                                      PrivateFolderOptions options) {
  auto [real, found] = follow_own_chain(base, names);
  if (found == 0) return open(base, names, options);
  std::vector<std::string> rest{std::string(pathx::basename(real))};
  rest.insert(rest.end(), names.begin() + static_cast<std::ptrdiff_t>(found), names.end());
  return open(pathx::dirname(real), rest, options);
}

PrivateFolder PrivateFolder::open_tail(const std::string& dir, std::size_t private_folders,
                                       PrivateFolderOptions options) {
  std::vector<std::string> names(private_folders);
  std::string base = dir;
  for (std::size_t i = private_folders; i-- > 0;) {
    const std::string parent = pathx::dirname(base);
    if (parent == base) throw OsError(EINVAL, "open", dir);
    names[i] = std::string(pathx::basename(base));
    base = parent;
  }
  return open(base, names, options);
}

PrivateFolder PrivateFolder::child(const std::string& name, PrivateFolderOptions options) const {
  int copy = ::fcntl(fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw OsError(errno, "open", path_);
  return walk(File(copy), path_, {name}, options);
}

int PrivateFolder::fd() const {
  if (!dir_) throw OsError(EBADF, "open", path_);
  return dir_->fd();
}

bool PrivateFolder::current() const {
  if (!dir_) return false;
  struct stat at{};
  struct stat now{};
  if (::lstat(path_.c_str(), &at) != 0 || ::fstat(dir_->fd(), &now) != 0) return false;
  return S_ISDIR(at.st_mode) && at.st_dev == st_.st_dev && at.st_ino == st_.st_ino &&
         now.st_uid == st_.st_uid && (mode_kept_ || (now.st_mode & 07777) == 0700);
}

File PrivateFolder::open_record(const std::string& name, int flags, std::uint32_t mode, bool sync_new,
                                struct stat* status) const {
  const std::string shown = full(name);
  const char* c_name = component(name, shown);
  const bool truncate = (flags & O_TRUNC) != 0;
  const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int dir = fd();
  int fd = -1;
  bool made = false;
  const bool create = (open_flags & O_CREAT) != 0;
  const bool exclusive = (open_flags & O_EXCL) != 0;
  // O_EXCL means "made here": without O_CREAT nothing would be made, and the open below would make it.
  if (exclusive && !create) throw OsError(EINVAL, "open", shown);
  for (;;) {
    if (!exclusive) {
      // An existing file is opened without O_CREAT, so that a file made here is known (its name flushed).
      fd = ::openat(dir, c_name, open_flags & ~O_CREAT);
      if (fd >= 0) break;
      if (errno == EINTR) continue;
      // A FIFO with no reader refuses a non-blocking writer with ENXIO: it is no regular file either.
      if (errno != ENOENT || !create) refuse_entry(dir, name, shown, errno, S_IFREG);
    }
    fd = ::openat(dir, c_name, open_flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    if (fd < 0 && (errno == EINTR || (errno == EEXIST && !exclusive))) continue;  // made meanwhile
    if (fd < 0) throw OsError(errno, "open", shown);
    made = true;
    break;
  }
  File file(fd);
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) throw OsError(errno, "stat", shown);
  if (!own_records_ && !S_ISREG(st.st_mode)) throw RefusedEntry(shown, "it is not a regular file");
  if (std::string why = own_records_ ? untrusted_entry(st, S_IFREG) : std::string(); !why.empty())
    throw RefusedEntry(shown, why);
  // A regular file: reads and writes wait for the disk as they should. (F_SETFL takes only the status
  // flags of what it is given: O_APPEND and the like stay as they were opened.)
  if (::fcntl(file.fd(), F_SETFL, open_flags & ~O_NONBLOCK) != 0) throw OsError(errno, "fcntl", shown);
  if (truncate && ::ftruncate(file.fd(), 0) != 0) throw OsError(errno, "truncate", shown);
  if (made && sync_new && ::fsync(dir) != 0 && errno != EINVAL) throw OsError(errno, "fsync", shown);
  if (status != nullptr) *status = st;
  return file;
}

void PrivateFolder::rename(const std::string& from, const std::string& to) const {
  const std::string shown = full(to);
  if (::renameat(fd(), component(from, full(from)), fd(), component(to, shown)) != 0)
    throw OsError(errno, "rename", shown);
}

void PrivateFolder::remove(const std::string& name) const {
  const std::string shown = full(name);
  if (::unlinkat(fd(), component(name, shown), 0) != 0 && errno != ENOENT)
    throw OsError(errno, "remove", shown);
}

void PrivateFolder::remove_tree(const std::string& name) const {
  const std::string shown = full(name);
  remove_tree_at(fd(), component(name, shown), shown);
}

void PrivateFolder::move_to(const std::string& name, const PrivateFolder& to) const {
  const std::string shown = to.full(name);
  const char* c_name = component(name, shown);
  if (::renameat2(fd(), c_name, to.fd(), c_name, RENAME_NOREPLACE) != 0)
    throw OsError(errno, "rename", shown);
}

bool PrivateFolder::holds(const std::string& name, const File& file) const {
  struct stat at{};
  struct stat open{};
  return ::fstatat(fd(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(file.fd(), &open) == 0 &&
         at.st_dev == open.st_dev && at.st_ino == open.st_ino;
}

bool PrivateFolder::contains(const std::string& name) const {
  const std::string shown = full(name);
  struct stat st{};
  if (::fstatat(fd(), component(name, shown), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT) throw OsError(errno, "lstat", shown);
  return false;
}

namespace {

// A listing of the open folder `fd` (a descriptor of its own: `fd` stays as it is); `shown` names it.
std::unique_ptr<DIR, int (*)(DIR*)> open_listing(int fd, const std::string& shown) {
  int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) throw OsError(errno, "opendir", shown);
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing), &::closedir);
  if (!entries) {
    const int error = errno;
    ::close(listing);
    throw OsError(error, "opendir", shown);
  }
  return entries;
}

}  // namespace

std::vector<std::string> PrivateFolder::names(std::size_t most) const {
  auto entries = open_listing(fd(), path_);
  std::vector<std::string> out;
  while (out.size() < most) {
    dirent* entry = next_entry(entries.get(), path_);
    if (entry == nullptr) break;
    out.emplace_back(entry->d_name);
  }
  return out;
}

std::vector<DirectoryEntry> PrivateFolder::entries() const {
  auto listing = open_listing(fd(), path_);
  return read_entries(listing.get(), path_);
}

void PrivateFolder::sync() const {
  if (::fsync(fd()) != 0 && errno != EINVAL) throw OsError(errno, "fsync", path_);
}

}  // namespace trelmont::fsx
