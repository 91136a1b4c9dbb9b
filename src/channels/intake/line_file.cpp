#include "channels/intake/line_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"
#include "trelmont/rand/rand.hpp"

namespace channels::intake {

using platform::OsError;
using trelmont::fsx::File;
using trelmont::fsx::PrivateFolder;

namespace {

constexpr std::uint64_t kDigestStart = 14695981039346656037ULL;  // FNV-1a, 64 bits
constexpr std::uint64_t kDigestPrime = 1099511628211ULL;
constexpr std::size_t kReadPiece = std::size_t{64} * 1024;

std::uint64_t digest_of(std::uint64_t digest, std::string_view bytes) {
  for (const char c : bytes) {
    digest ^= static_cast<unsigned char>(c);
    digest *= kDigestPrime;
  }
  return digest;
}

std::string hex16(std::uint64_t value) {
  std::string text(16, '0');
  for (auto at = text.rbegin(); at != text.rend() && value != 0; ++at, value >>= 4)
    *at = "0123456789abcdef"[value & 0xf];
  return text;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::uint64_t fresh_epoch() {
  const std::vector<std::uint8_t> random = trelmont::rand::bytes(8);
  std::uint64_t epoch = 0;
  for (const std::uint8_t byte : random) epoch = epoch << 8 | byte;
  return epoch;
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

// The digest of the file's first `count` bytes, none when it holds fewer.
std::optional<std::uint64_t> digest_until(int fd, std::int64_t count, const std::string& shown) {
  std::uint64_t digest = kDigestStart;
  for (std::int64_t at = 0; at < count;) {
    const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(count - at, kReadPiece));
    const std::string bytes = read_at(fd, at, piece, shown);
    if (bytes.size() < piece) return std::nullopt;
    digest = digest_of(digest, bytes);
    at += static_cast<std::int64_t>(piece);
  }
  return digest;
}

}  // namespace

// One line: the epoch in hex, then the device, inode, size and change time (seconds, nanoseconds) of the
// log, then the digest of all that, so that a line cut short by a failure is no record.
struct LineFile::End {
  std::uint64_t epoch = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;

  static End of(std::uint64_t epoch, const struct stat& st) {
    return {epoch, st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }
  bool names(const struct stat& st) const {
    return device == st.st_dev && inode == st.st_ino && size == st.st_size && seconds == st.st_ctim.tv_sec &&
           nanoseconds == st.st_ctim.tv_nsec;
  }
  std::string fields() const {
    return hex16(epoch) + " " + std::to_string(device) + " " + std::to_string(inode) + " " +
           std::to_string(size) + " " + std::to_string(seconds) + " " + std::to_string(nanoseconds);
  }
  std::string text() const {
    const std::string body = fields();
    return body + " " + hex16(digest_of(kDigestStart, body)) + "\n";
  }
  static std::optional<End> parse(std::string_view text);
};

namespace {

template <typename Number>
bool take_number(std::string_view& text, Number& out, int base = 10) {
  const std::size_t space = text.find(' ');
  const std::string_view field = text.substr(0, space);
  const auto [end, failed] = std::from_chars(field.data(), field.data() + field.size(), out, base);
  if (failed != std::errc() || end != field.data() + field.size() || field.empty()) return false;
  text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
  return true;
}

}  // namespace

std::optional<LineFile::End> LineFile::End::parse(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const std::size_t last = text.rfind(' ');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view check = text.substr(last + 1);
  std::uint64_t digest = 0;
  if (!take_number(check, digest, 16) || digest != digest_of(kDigestStart, text.substr(0, last)))
    return std::nullopt;
  std::string_view rest = text.substr(0, last);
  End end;
  if (!take_number(rest, end.epoch, 16) || !take_number(rest, end.device) || !take_number(rest, end.inode) ||
      !take_number(rest, end.size) || !take_number(rest, end.seconds) ||
      !take_number(rest, end.nanoseconds) || !rest.empty())
    return std::nullopt;
  return end;
}

namespace {

// The record beside the log, none when there is none or it is no whole record. One that someone else
// could have written raises RefusedFile.
std::optional<LineFile::End> read_end(const PrivateFolder& dir, const std::string& name) {
  File file;
  try {
    file = dir.open_record(name, O_RDONLY);
  } catch (const OsError& missing) {
    if (missing.code() == ENOENT) return std::nullopt;
    throw;
  }
  constexpr std::size_t kMostBytes = 256;
  return LineFile::End::parse(read_at(file.fd(), 0, kMostBytes, dir.full(name)));
}

// Records `end` beside the log; false when it could not be (the log is then checked by its digest).
bool write_end(const PrivateFolder& dir, const std::string& name, const LineFile::End& end) {
  try {
    File file = dir.open_record(name, O_WRONLY | O_CREAT, 0600);
    const std::string text = end.text();
    trelmont::fsx::sys::pwrite_fully(file.fd(), text, 0);
    if (::ftruncate(file.fd(), static_cast<off_t>(text.size())) != 0) return false;
    return true;
  } catch (const OsError&) {
    return false;
  }
}

}  // namespace

// ---- the line file ----

LineFile::LineFile(std::string path, std::size_t private_folders)
    : path_(std::move(path)),
      name_(trelmont::pathx::basename(path_)),
      folder_(std::make_unique<trelmont::fsx::KeptFolder>(trelmont::pathx::dirname(path_), private_folders)) {
}

void LineFile::hold(File file, const struct stat& st) {
  held_ = std::move(file);
  device_ = st.st_dev;
  inode_ = st.st_ino;
}

void LineFile::forget() {
  offset_ = end_ = 0;
  digest_ = kDigestStart;
  agreed_.reset();
  torn_ = 0;
}

// Whether the file, the same one, still begins with what was read: untouched since the last look, grown
// only by the product's appends since (the record beside it names its state, in the epoch of that look),
// or else what was read is still there, byte for byte as its digest says.
bool LineFile::still_as_read(const struct stat& st, const End* end) const {
  const auto size = static_cast<std::int64_t>(st.st_size);
  if (size < end_) return false;
  if (size == end_ && same_time(st.st_ctim, changed_)) return true;
  if (agreed_ && end != nullptr && end->epoch == *agreed_ && end->names(st)) return true;
  return digest_until(held_.fd(), offset_, path_) == digest_;
}

void LineFile::fold_lines(std::string_view bytes, const std::function<void(std::string_view)>& fold) {
  std::string_view rest(bytes);
  std::size_t used = 0;
  for (std::size_t at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n')) {
    fold(rest.substr(0, at));
    rest.remove_prefix(at + 1);
    used += at + 1;
  }
  digest_ = digest_of(digest_, bytes.substr(0, used));
  offset_ += static_cast<std::int64_t>(used);
  end_ = offset_ + static_cast<std::int64_t>(rest.size());
}

// After a look that brought what was read up to the file in state `st`: the epoch of the record that names
// that state, else a new epoch that begins here, recorded.
void LineFile::agree(const PrivateFolder& dir, const struct stat& st, const End* end) {
  if (end != nullptr && end->names(st)) {
    agreed_ = end->epoch;
    return;
  }
  const End here = End::of(fresh_epoch(), st);
  agreed_.reset();
  if (write_end(dir, end_name(), here)) agreed_ = here.epoch;
}

void LineFile::refresh(const PrivateFolder& dir, const std::function<void()>& reset,
                       const std::function<void(std::string_view)>& fold) {
  struct stat st{};
  File file = open_log(dir, name_, st);
  const std::optional<End> end = read_end(dir, end_name());
  const End* recorded = end ? &*end : nullptr;
  // The file read before is still open, so no other file can have its device and inode.
  const bool same = held_.is_open() && st.st_dev == device_ && st.st_ino == inode_;
  if (!same || !still_as_read(st, recorded)) {
    if (!same) hold(std::move(file), st);
    forget();
    reset();
  }
  const auto size = static_cast<std::int64_t>(st.st_size);
  const std::string bytes =
      size > offset_ ? read_at(held_.fd(), offset_, static_cast<std::size_t>(size - offset_), path_) : "";
  changed_ = st.st_ctim;
  fold_lines(bytes, fold);
  agree(dir, st, recorded);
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
  const struct stat before = st;
  const auto size = static_cast<std::int64_t>(st.st_size);
  // This reader's last look saw the file as it is now: what it read and the rest make what is written to.
  const bool as_seen = !opened.is_open() && size == end_ && same_time(st.st_ctim, changed_);
  const std::optional<End> end = read_end(dir, end_name());
  // An unfinished last line is ended first, so that it stays one line of its own that readers skip.
  const bool unfinished = size > offset_;
  const std::string tail =
      unfinished ? read_at(fd, offset_, static_cast<std::size_t>(size - offset_), path_) : "";
  std::string bytes;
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
  digest_ = digest_of(digest_of(digest_, tail), bytes);
  offset_ = end_ = size + static_cast<std::int64_t>(bytes.size());
  if (::fstat(fd, &st) != 0) throw OsError(errno, "stat", path_);
  changed_ = st.st_ctim;
  // Only this append made the file longer: nobody else wrote to its end meanwhile.
  const bool alone = st.st_size == offset_;
  // The epoch goes on when the append started from the state the record names and nothing else came, else
  // a new one begins.
  const bool goes_on = end && end->names(before) && alone;
  const End here = End::of(goes_on ? end->epoch : fresh_epoch(), st);
  agreed_.reset();
  if (write_end(dir, end_name(), here) && as_seen && alone) agreed_ = here.epoch;
}

void LineFile::replace(const PrivateFolder& dir, std::string_view content) {
  trelmont::fsx::replace_at(dir.fd(), name_, content, 0600, path_);
  struct stat st{};
  File file = open_log(dir, name_, st);
  hold(std::move(file), st);
  forget();
  offset_ = end_ = static_cast<std::int64_t>(st.st_size);
  changed_ = st.st_ctim;
  digest_ = digest_of(kDigestStart, content);
  const End here = End::of(fresh_epoch(), st);
  if (write_end(dir, end_name(), here)) agreed_ = here.epoch;
}

}  // namespace channels::intake
