#include "channels/intake/line_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace channels::intake {

using platform::OsError;
using trelmont::fsx::File;
using trelmont::fsx::PrivateFolder;

namespace {

// How many bytes before the offset read are compared on each look.
constexpr std::size_t kTailBytes = 128;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The log opened for reading and appending, beneath its checked folder; a missing one is created, and the
// new name flushed so that it outlives a power failure like the lines written to it. `st` receives its
// status.
File open_log(const PrivateFolder& dir, const std::string& name, struct stat& st) {
  return dir.open_record(name, O_RDWR | O_APPEND | O_CREAT, 0600, true, &st);
}

// Reads `count` bytes at `offset`, fewer when the file ends first.
std::string read_at(int fd, std::int64_t offset, std::size_t count, const std::string& shown) {
  std::string bytes(count, '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + used, bytes.size() - used,
                        static_cast<off_t>(offset) + static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError(errno, "read", shown);
    if (n == 0) break;  // shorter than its size a moment ago: read the rest next time
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

// ---- the checked folder ----

struct CheckedFolder::Kept {
  std::mutex mutex;
  PrivateFolder folder;
};

CheckedFolder::CheckedFolder(std::string dir, std::size_t private_folders)
    : dir_(std::move(dir)), private_folders_(private_folders), kept_(std::make_unique<Kept>()) {}

CheckedFolder::~CheckedFolder() = default;

PrivateFolder CheckedFolder::get() {
  std::lock_guard guard(kept_->mutex);
  if (!kept_->folder.current()) kept_->folder = PrivateFolder::open_tail(dir_, private_folders_);
  return kept_->folder;
}

// ---- the line file ----

LineFile::LineFile(std::string path, std::size_t private_folders)
    : path_(std::move(path)),
      name_(trelmont::pathx::basename(path_)),
      folder_(std::make_unique<CheckedFolder>(trelmont::pathx::dirname(path_), private_folders)) {}

void LineFile::hold(File file, const struct stat& st) {
  held_ = std::move(file);
  device_ = st.st_dev;
  inode_ = st.st_ino;
}

void LineFile::forget() {
  offset_ = end_ = 0;
  before_.clear();
  torn_ = 0;
}

void LineFile::refresh(const PrivateFolder& dir, const std::function<void()>& reset,
                       const std::function<void(std::string_view)>& fold) {
  struct stat st{};
  File file = open_log(dir, name_, st);
  const auto size = static_cast<std::int64_t>(st.st_size);
  // The file read before is still open, so no other file can have its device and inode.
  const bool same = held_.is_open() && st.st_dev == device_ && st.st_ino == inode_;
  // A file truncated in place is shorter, or it was written again as far as the offset or beyond: the
  // bytes before the offset are no longer the ones read, or its change time moved while no append made
  // it longer (appends are the only writes in place a gateway makes).
  bool rewritten = !same || size < end_ || (size == end_ && !same_time(st.st_ctim, changed_));
  const std::int64_t from = offset_ - static_cast<std::int64_t>(before_.size());
  std::string bytes;
  if (!rewritten && (size > end_ || !before_.empty())) {
    bytes = read_at(held_.fd(), from, static_cast<std::size_t>(size - from), path_);
    rewritten = bytes.compare(0, before_.size(), before_) != 0;
  }
  if (rewritten) {
    if (!same) hold(std::move(file), st);
    forget();
    reset();
    bytes = size == 0 ? std::string() : read_at(held_.fd(), 0, static_cast<std::size_t>(size), path_);
  } else {
    bytes.erase(0, std::min(bytes.size(), before_.size()));
  }
  changed_ = st.st_ctim;
  if (bytes.empty()) return;
  const std::int64_t start = offset_;
  std::string_view rest(bytes);
  for (std::size_t at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n')) {
    fold(rest.substr(0, at));
    rest.remove_prefix(at + 1);
    offset_ += static_cast<std::int64_t>(at + 1);
  }
  end_ = offset_ + static_cast<std::int64_t>(rest.size());
  if (offset_ == start) return;
  // The last bytes before the new offset: those read now, after those kept before when they are few.
  const auto read_here = static_cast<std::size_t>(offset_ - start);
  if (read_here < kTailBytes) {
    before_.append(bytes, 0, read_here);
    if (before_.size() > kTailBytes) before_.erase(0, before_.size() - kTailBytes);
  } else {
    before_.assign(bytes, read_here - kTailBytes, kTailBytes);
  }
}

void LineFile::append(const PrivateFolder& dir, std::string_view lines) {
  // Appended through the descriptor read, while the name still gives that file (a refresh under the same
  // lock has just checked it); else through the file the name gives now.
  struct stat st{};
  File opened;
  int fd = held_.fd();
  if (!held_.is_open() || ::fstatat(dir.fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || st.st_dev != device_ || st.st_ino != inode_) {
    opened = open_log(dir, name_, st);
    fd = opened.fd();
  }
  const auto size = static_cast<std::int64_t>(st.st_size);
  // An unfinished last line is ended first, so that it stays one line of its own that readers skip.
  std::string bytes;
  const bool unfinished = size > offset_;
  if (unfinished) bytes = "\n";
  bytes.append(lines);
  try {
    trelmont::fsx::sys::write_fully(fd, bytes);
    if (::fdatasync(fd) != 0) throw OsError(errno, "fdatasync", path_);
  } catch (const OsError&) {
    // Nothing of a failed append stays: a part of a line would end the next one's first line.
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) (void)::fdatasync(fd);
    throw;
  }
  if (unfinished) ++torn_;
  offset_ = end_ = size + static_cast<std::int64_t>(bytes.size());
  if (::fstat(fd, &st) != 0) throw OsError(errno, "stat", path_);
  changed_ = st.st_ctim;
  // What lies before the new end: the bytes written, after those before the old end; an unfinished line's
  // bytes were never read, so a short write is followed by a look at the file.
  if (!unfinished) {
    before_.append(bytes);
  } else if (bytes.size() >= kTailBytes) {
    before_ = bytes;
  } else {
    const std::int64_t from = std::max<std::int64_t>(0, offset_ - static_cast<std::int64_t>(kTailBytes));
    before_ = read_at(fd, from, static_cast<std::size_t>(offset_ - from), path_);
  }
  if (before_.size() > kTailBytes) before_.erase(0, before_.size() - kTailBytes);
}

void LineFile::replace(const PrivateFolder& dir, std::string_view content) {
  trelmont::fsx::replace_at(dir.fd(), name_, content, 0600, path_);
  struct stat st{};
  File file = open_log(dir, name_, st);
  hold(std::move(file), st);
  forget();
  offset_ = end_ = static_cast<std::int64_t>(st.st_size);
  changed_ = st.st_ctim;
  const std::size_t kept = std::min(content.size(), kTailBytes);
  before_.assign(content.substr(content.size() - kept));
}

}  // namespace channels::intake
