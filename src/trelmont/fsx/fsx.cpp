#include "trelmont/fsx/fsx.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/errno/errno.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/directory.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/pathx/pathx.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace trelmont::fsx {

using platform::OsError;
using platform::Task;

int compare_entry_text(const std::string& a, const std::string& b) {
  std::size_t la = platform::utf::utf16_length(a), lb = platform::utf::utf16_length(b);
  if (la != lb) return la < lb ? -1 : 1;
  return platform::utf::compare_utf16(a, b);
}

std::strong_ordering operator<=>(const DirectoryEntry& a, const DirectoryEntry& b) {
  if (int c = compare_entry_text(a.path, b.path); c != 0) return c <=> 0;
  if (int c = compare_entry_text(a.name, b.name); c != 0) return c <=> 0;
  return a.kind <=> b.kind;
}

FileKind kind_of_mode(std::uint32_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::SymLink;
  if (S_ISSOCK(mode)) return FileKind::Socket;
  if (S_ISFIFO(mode)) return FileKind::Pipe;
  if (S_ISBLK(mode)) return FileKind::BlockDevice;
  if (S_ISCHR(mode)) return FileKind::CharDevice;
  return FileKind::Other;
}

namespace {

bool exists_blocking(const std::string& path) {
  if (::access(sys::c_path(path, "access"), F_OK) == 0) return true;
  if (errno == ENOENT) return false;
  throw OsError(errno, "access", path);
}

FileKind kind_blocking(const std::string& path) {
  struct stat st{};
  if (::stat(sys::c_path(path, "stat"), &st) != 0) throw OsError(errno, "stat", path);
  return kind_of_mode(st.st_mode);
}

std::vector<DirectoryEntry> list_blocking(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(sys::c_path(path, "opendir")), &::closedir);
  if (!dir) throw OsError(errno, "opendir", path);
  return read_entries(dir.get(), path);
}

// Writes all of `bytes` to `fd` and closes it (on a failed write too); `path` names it in a failed close.
void write_and_close(int fd, const std::string& bytes, const std::string& path) {
  try {
    sys::naming(path, [&] { sys::write_fully(fd, bytes); });
  } catch (...) {
    ::close(fd);
    throw;
  }
  sys::close_or_throw(fd, path);
}

void write_bytes_blocking(const std::string& path, const std::string& bytes, std::uint32_t mode,
                          int extra_flags = 0) {
  int fd = sys::open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DSYNC | extra_flags, mode);
  write_and_close(fd, bytes, path);
}

bool create_new_blocking(const std::string& path, const std::string& bytes, std::uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_DSYNC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw OsError(errno, "open", path);
  }
  write_and_close(fd, bytes, path);
  return true;
}

// Removes everything inside the open directory `dir_fd` (which `path` names, for messages), then closes it.
void remove_children_blocking(int dir_fd, const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd), &::closedir);
  if (!dir) {
    int e = errno;
    ::close(dir_fd);
    throw OsError(e, "opendir", path);
  }
  while (dirent* ent = next_entry(dir.get(), path)) {
    const std::string child = pathx::join(path, platform::utf::decode_lossy(ent->d_name));
    struct stat st{};
    if (::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw OsError(errno, "lstat", child);
    }
    if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(::dirfd(dir.get()), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) throw OsError(errno, "open", child);
      remove_children_blocking(fd, child);
      if (::unlinkat(::dirfd(dir.get()), ent->d_name, AT_REMOVEDIR) != 0)
        throw OsError(errno, "rmdir", child);
    } else if (::unlinkat(::dirfd(dir.get()), ent->d_name, 0) != 0) {
      throw OsError(errno, "unlink", child);
    }
  }
}

}  // namespace

void remove_tree_at(int dir_fd, const std::string& name, const std::string& shown) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw OsError(errno, "lstat", shown);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) throw OsError(errno, "unlink", shown);
    return;
  }
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, "open", shown);
  remove_children_blocking(fd, shown);
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) throw OsError(errno, "rmdir", shown);
}

namespace {

void remove_tree_blocking(const std::string& path) {
  const char* c = sys::c_path(path, "remove");
  struct stat st{};
  if (::lstat(c, &st) != 0) throw OsError(errno, "lstat", path);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(c) != 0) throw OsError(errno, "unlink", path);
    return;
  }
  int fd = ::open(c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, "open", path);
  remove_children_blocking(fd, path);
  if (::rmdir(c) != 0) throw OsError(errno, "rmdir", path);
}

std::string read_bounded_blocking(const std::string& path, std::uint64_t max_bytes) {
  File file(sys::open_or_throw(path, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0));
  std::string bytes = read_descriptor(file.fd(), path, max_bytes);
  sys::close_or_throw(file.release(), path);
  return bytes;
}

// Refuses what is not a regular file, or a file beyond the bound, as the record readers report it.
void check_record_status(const struct stat& st, const std::string& path, std::uint64_t max_bytes) {
  if (!S_ISREG(st.st_mode)) throw bounds::not_regular(path, S_ISDIR(st.st_mode));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw bounds::larger_than(path, max_bytes);
}

// With missing_ok, a file that does not exist is answered with nothing rather than an error: a command that
// finds no optional file then throws nothing, and unwinding's first use costs a start-up about a millisecond.
std::optional<std::string> read_record_blocking(const std::string& path, std::uint64_t max_bytes,
                                                bool missing_ok) {
  // A file of the home's state folder is never opened here by its path, which a reader joined to the home
  // may lead anywhere another user could change: the door reads it (the home chain's check, then the
  // opened file's owner and writers), and refuses what others may write (RefusedEntry).
  if (in_home_state_folder(path)) return read_product_file_now(path, max_bytes, missing_ok);
  // Examined before opening, so no device or FIFO is ever opened; examined again through the descriptor,
  // since the name may have been replaced in between.
  struct stat st{};
  if (::stat(sys::c_path(path, "open"), &st) != 0) {
    if (missing_ok && errno == ENOENT) return std::nullopt;
    throw OsError(errno, "open", path);
  }
  check_record_status(st, path, max_bytes);
  File file(sys::open_or_throw(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  if (::fstat(file.fd(), &st) != 0) throw OsError(errno, "stat", path);
  check_record_status(st, path, max_bytes);
  // The file may grow while it is read: the read takes in never more than the bound plus one byte, and it
  // uses the status just taken, so a file that answers its size has ended without another call.
  std::string bytes = read_descriptor_with_status(file.fd(), path, max_bytes, st);
  sys::close_or_throw(file.release(), path);
  return bytes;
}

}  // namespace

void make_directory_blocking(const std::string& path, bool recursive, bool exist_ok) {
  std::vector<std::string> missing;
  std::string current = path;
  while (!current.empty() && current != "." && !exists_blocking(current)) {
    missing.push_back(current);
    if (!recursive) break;
    std::string parent = pathx::dirname(current);
    if (parent == current) break;
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(sys::c_path(*it, "mkdir"), 0755) == 0) continue;
    if (exist_ok && errno == EEXIST) continue;
    throw OsError(errno, "mkdir", *it);
  }
}

std::string as_text(std::string bytes) {
  if (platform::utf::is_valid(bytes)) return bytes;
  return platform::utf::decode_lossy(bytes);
}

Task<std::string> read_record_file(std::string path, std::uint64_t max_bytes) {
  co_return co_await platform::run_blocking([&] { return *read_record_blocking(path, max_bytes, false); });
}

std::optional<std::string> read_record_file_now(const std::string& path, std::uint64_t max_bytes) {
  try {
    return read_record_blocking(path, max_bytes, true);
  } catch (const platform::OsError& e) {
    if (e.code() == ENOENT) return std::nullopt;
    throw;
  }
}

Task<std::string> read_own_temporary_output(std::string path, std::uint64_t max_bytes) {
  co_return co_await read_record_file(std::move(path), max_bytes);
}

Task<std::string> read_file_the_user_named(std::string path, std::uint64_t max_bytes) {
  co_return co_await platform::run_blocking([&] { return read_bounded_blocking(path, max_bytes); });
}

Task<void> write_bytes_to_file(std::string path, std::string bytes, std::uint32_t mode) {
  co_await platform::run_blocking([&] { write_bytes_blocking(path, bytes, mode); });
}

Task<void> write_bytes_no_follow(std::string path, std::string bytes, std::uint32_t mode) {
  co_await platform::run_blocking([&] { write_bytes_blocking(path, bytes, mode, O_NOFOLLOW); });
}

Task<bool> create_new_file(std::string path, std::string bytes, std::uint32_t mode) {
  co_return co_await platform::run_blocking([&] { return create_new_blocking(path, bytes, mode); });
}

Task<void> write_to_file(std::string path, std::string text, std::uint32_t mode) {
  co_await write_bytes_to_file(std::move(path), std::move(text), mode);
}

Task<void> make_directory(std::string path, bool recursive, bool exist_ok) {
  co_await platform::run_blocking([&] { make_directory_blocking(path, recursive, exist_ok); });
}

Task<bool> exists(std::string path) {
  co_return co_await platform::run_blocking([&] { return exists_blocking(path); });
}

Task<bool> exists_quietly(std::string path) {
  std::optional<bool> found;
  (void)co_await platform::failure_of(exists(std::move(path)), found);
  co_return found.value_or(false);
}

Task<bool> exists_as_file(std::string path) {
  if (!co_await exists(path)) co_return false;
  co_return co_await kind(std::move(path)) == FileKind::Regular;
}

Task<FileKind> kind(std::string path) {
  co_return co_await platform::run_blocking([&] { return kind_blocking(path); });
}

Task<std::vector<DirectoryEntry>> list_directory(std::string path) {
  co_return co_await platform::run_blocking([&] { return list_blocking(path); });
}

Task<void> remove(std::string path) {
  co_await platform::run_blocking([&] {
    if (::remove(sys::c_path(path, "remove")) != 0) throw OsError(errno, "remove", path);
  });
}

Task<void> remove_tree(std::string path) {
  co_await platform::run_blocking([&] { remove_tree_blocking(path); });
}

Task<std::string> resolve(std::string path) {
  co_return co_await platform::run_blocking([&] {
    std::unique_ptr<char, void (*)(void*)> real(::realpath(sys::c_path(path, "realpath"), nullptr),
                                                &std::free);
    if (!real) throw OsError(errno, "realpath", path);
    return platform::utf::decode_lossy(real.get());
  });
}

Task<void> with_temporary_directory_void(std::string template_path,
                                         std::function<Task<void>(std::string)> body) {
  std::string dir = mkdtemp(pathx::join(os::tmpdir(), template_path));
  // Caught by hand: the directory is removed on a cancel too.
  std::exception_ptr failure;
  try {
    co_await body(dir);
  } catch (...) {
    failure = std::current_exception();
  }
  // The directory goes also after a cancel, so the removal is shielded; symbolic links inside are removed,
  // never followed.
  auto remove_tree = [dir]() -> Task<void> {
    co_await platform::run_blocking([&] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(dir), ec);
    });
  };
  PLATFORM_SHIELDED(remove_tree);
  if (failure) std::rethrow_exception(failure);
}

Stat stat(const std::string& path) {
  struct stat st{};
  if (path.find('\0') != std::string::npos) throw errno_::Errno(EINVAL);
  if (::stat(path.c_str(), &st) != 0) throw errno_::Errno(errno_::get());
  return Stat{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_atim.tv_sec)};
}

std::string mkdtemp_bytes(const std::string& template_bytes) {
  if (template_bytes.find('\0') != std::string::npos) throw errno_::Errno(EINVAL);
  std::string buffer = template_bytes;
  if (::mkdtemp(buffer.data()) == nullptr) throw errno_::Errno(errno_::get());
  return buffer;
}

std::string mkdtemp(const std::string& template_path) {
  return platform::utf::decode_strict(mkdtemp_bytes(template_path));
}

}  // namespace trelmont::fsx
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
