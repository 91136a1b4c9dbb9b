/*
 * Gives the job store its direct POSIX file access: stamping, reading, listing and folder making,
 * plus JSON writes. A plain read goes through the stamped read, so both apply the same checks and
 * take status and bytes from one descriptor. Stamping and the existence test treat ENOENT as an
 * ordinary answer and raise other failures as OsError. The Task functions hand blocking work to
 * the worker pool or serialize a value and await the atomic writers.
 */
#include "job/store/io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job::store_io {

using platform::OsError;
using trelmont::fsx::FileKind;

namespace {

// Closes the descriptor on every way out of a scope, including a throw. A copy would close the
// same number twice, so keep it a single local.
struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

// Uses the type readdir already supplied and falls back to a status call when the file system
// reports none.
FileKind kind_of_dirent(unsigned char type, const std::string& path) {
  switch (type) {
    case DT_REG:
      return FileKind::Regular;
    case DT_DIR:
      return FileKind::Directory;
    case DT_LNK:
      return FileKind::SymLink;
    case DT_SOCK:
      return FileKind::Socket;
    case DT_FIFO:
      return FileKind::Pipe;
    case DT_BLK:
      return FileKind::BlockDevice;
    case DT_CHR:
      return FileKind::CharDevice;
    default:
      break;
  }
  // lstat, not stat, so a link is reported as a link here as well. An entry that vanished since it
  // was listed becomes Other instead of failing the whole listing.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return FileKind::Other;
  return trelmont::fsx::kind_of_mode(st.st_mode);
}

FileStamp stamp_of(const struct stat& st) {
  // Seconds are widened to 64 bits before the multiplication: 5 s and 7 ns give 5000000007.
  return FileStamp{true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

FileStamp stamp_blocking(const std::string& path) {
  struct stat st{};
  if (::stat(trelmont::fsx::sys::c_path(path, "stat"), &st) == 0) return stamp_of(st);
  // Only ENOENT counts as missing. ENOTDIR, for example, is raised, so a broken path is not taken
  // for an absent file.
  if (errno == ENOENT) return FileStamp{};
  throw OsError(errno, "stat", path);
}

std::string read_text_blocking(const std::string& path) {
  FileStamp ignored;
  return read_stamped_text_blocking(path, ignored);
}

std::string read_stamped_text_blocking(const std::string& path, FileStamp& stamp) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe; the regular file
  // check below then refuses it.
  Descriptor file{trelmont::fsx::sys::open_or_throw(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0)};
  struct stat st{};
  // Status comes from the descriptor, so an atomic replace of the path after the open cannot pair
  // one file's stamp with another's text.
  if (::fstat(file.fd, &st) != 0) throw OsError(errno, "fstat", path);
  // Set before the checks below, so the caller has the stamp even when the file is then refused.
  stamp = stamp_of(st);
  if (!S_ISREG(st.st_mode)) throw trelmont::fsx::bounds::not_regular(path, S_ISDIR(st.st_mode));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStoreFileBytes)
    throw trelmont::fsx::bounds::larger_than(path, kMaxStoreFileBytes);
  // Never more than the bound and one byte is taken in, also from a file that grows while it is read.
  std::string bytes = trelmont::fsx::read_descriptor_with_status(file.fd, path, kMaxStoreFileBytes, st);
  return trelmont::fsx::as_text(std::move(bytes));
}

bool exists_blocking(const std::string& path) {
  if (::access(trelmont::fsx::sys::c_path(path, "access"), F_OK) == 0) return true;
  if (errno == ENOENT) return false;
  throw OsError(errno, "access", path);
}

std::vector<trelmont::fsx::DirectoryEntry> list_blocking(const std::string& path) {
  DIR* dir = ::opendir(trelmont::fsx::sys::c_path(path, "opendir"));
  if (!dir) throw OsError(errno, "opendir", path);
  std::vector<trelmont::fsx::DirectoryEntry> entries;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = platform::utf::is_valid(raw) ? std::string(raw) : platform::utf::decode_lossy(raw);
    // The raw bytes name the entry on disk; a lossily decoded name could miss it in the lstat
    // fallback.
    std::string entry_path = path + "/" + std::string(raw);
    FileKind kind = kind_of_dirent(entry->d_type, entry_path);
    // Braced initializers are evaluated left to right, so join reads the name before it is moved.
    entries.push_back({trelmont::pathx::join(path, name), std::move(name), kind});
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) throw OsError(err, "readdir", path);
  std::sort(entries.begin(), entries.end());
  return entries;
}

void make_store_folder_blocking(const std::string& path) {
  struct stat st{};
  // stat follows links, so a link to a folder also counts as existing. Any stat failure falls
  // through and is left to the making step to report.
  if (::stat(trelmont::fsx::sys::c_path(path, "stat"), &st) == 0 && S_ISDIR(st.st_mode)) return;
  if (!trelmont::fsx::make_state_folders(path)) trelmont::fsx::make_directory_blocking(path, true, true);
}

void make_directories_quietly_blocking(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    try {
      trelmont::fsx::make_home_aware_directory_blocking(path);
    } catch (const std::exception&) {
      // A directory that cannot be made shows up as the error of the next file operation.
    }
  }
}

platform::Task<void> make_directories_quietly(std::vector<std::string> paths) {
  // Capturing by reference works because paths is a by-value parameter: it lives in the coroutine
  // frame until the awaited work ends.
  co_await platform::run_blocking([&] { make_directories_quietly_blocking(paths); });
}

// An OsError skips just that folder and the loop goes on; another exception type leaves the loop,
// and later folders are not made.
void make_store_folders_blocking(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    try {
      make_store_folder_blocking(path);
    } catch (const OsError&) {
      // ignored: a directory that cannot be made shows up as the error of the next file operation.
    }
  }
}

platform::Task<void> make_store_folders(std::vector<std::string> paths) {
  co_await platform::run_blocking([&] { make_store_folders_blocking(paths); });
}

// The value is held by reference, so it must live until its text is built; the write itself uses
// only that text.
platform::Task<void> write_json_file(std::string path, const boost::json::value& v) {
  co_await trelmont::fsx::write_atomic(std::move(path), platform::json::write(v), 0644);
}

platform::Task<void> write_json_record(std::string path, const boost::json::value& v) {
  co_await trelmont::fsx::write_record(std::move(path), platform::json::write(v), 0644);
}

}  // namespace job::store_io
