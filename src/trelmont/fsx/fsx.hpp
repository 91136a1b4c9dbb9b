#pragma once
// The file and directory layer of the whole system. Asynchronous operations run their blocking system calls
// on the runtime's worker threads and raise platform::OsError (errno plus the failed operation); the
// synchronous ones (stat, mkdtemp, truncate) make one call on the calling thread and raise
// trelmont::errno_::Errno. Paths are UTF-8 text. File contents are bytes: every read here returns what the
// file holds, and a reader that takes them as text asks for that itself with as_text (each ill-formed byte
// replaced by U+FFFD), so no byte a file holds can fail a read; a reader that must refuse what is not UTF-8
// decodes strictly itself (platform::utf::decode_strict) and says which file. Directory entry names and
// resolved paths are text with U+FFFD for ill-formed bytes.
//
// Writes here happen in place (create or truncate, then data-synchronised writes); whole-file rewrites of
// records, configuration and credentials use trelmont/fsx/atomic.hpp instead.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/loop/async.hpp"
#include "trelmont/fsx/file.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace trelmont::fsx {

// The kind of a file-system object; the cases' order is the type's order.
enum class FileKind : std::uint8_t {
  Other,
  Regular,
  Directory,
  SymLink,
  Socket,
  Pipe,
  BlockDevice,
  CharDevice
};

// The kind a stat mode (st_mode) names.
FileKind kind_of_mode(std::uint32_t mode);

// Texts of directory entries order by UTF-16 length first, then by UTF-16 code units.
int compare_entry_text(const std::string& a, const std::string& b);

struct DirectoryEntry {
  std::string path;  // the directory joined with `name` (trelmont::pathx::join, so normalised)
  std::string name;  // the entry's name, ill-formed UTF-8 replaced by U+FFFD
  FileKind kind = FileKind::Other;

  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
  friend std::strong_ordering operator<=>(const DirectoryEntry& a, const DirectoryEntry& b);
};

// Times in whole seconds since the Unix epoch (the sub-second part dropped).
struct Stat {
  std::int64_t mtime = 0;
  std::int64_t atime = 0;
};

// ---- asynchronous ----

// A record file's bound where no kind of trelmont/fsx/read_bounds.hpp fits better.
inline constexpr std::uint64_t kRecordFileMaxBytes = 64ull << 20;  // 64 MiB

// Text as text allows: `bytes` as UTF-8 text, each maximal ill-formed subsequence (a Latin-1 byte, a cut
// sequence, a stray continuation byte) replaced by U+FFFD. Everything well formed is kept as it is: a NUL, a
// byte-order mark (U+FEFF). Never fails. The decoding step of every reader of a file that holds text.
std::string as_text(std::string bytes);

// Reads a file that holds a record of a project, a book or a job, or a file the user named: the whole
// content as bytes, within `max_bytes` (the bound of the file's kind, read_bounds.hpp). It never follows a
// name to something that is not a file: the path (after symbolic links) must be a regular file, opened
// without blocking, so a FIFO, a device such as /dev/zero, a socket or a directory is refused at once instead
// of hanging a worker or filling memory, and a file larger than `max_bytes` is refused before it is read.
// Refusals are bounds::ReadRefused (a platform::OsError, read_bounds.hpp): EISDIR for a directory, EINVAL
// ("read (not a regular file)") for other non-regular files, EFBIG when the file holds more than
// `max_bytes`; a missing file is ENOENT as usual. A path below the home's state folder is not opened by its
// path: it is read as read_product_file_now reads it (project_folder.hpp: the home chain checked, a file
// another user or a group may write refused with RefusedEntry), so no reader that joins a name to the home
// reads around that check. The home's settings and credentials are read with read_product_file itself, and
// scripts/check-reads keeps these plain readers to the sources it lists.
platform::Task<std::string> read_record_file(std::string path, std::uint64_t max_bytes);
// read_record_file on the calling thread, for a small file read before any other work (the settings every
// command reads at start-up), where a trip to the worker pool would cost more than the read. A missing file
// is std::nullopt; every other failure is raised as read_record_file raises it.
std::optional<std::string> read_record_file_now(const std::string& path, std::uint64_t max_bytes);
// Two reads with a narrower use than read_record_file, each named for it so that no other reader takes
// them (scripts/check-reads allows each only where it belongs); both return bytes, as read_record_file.
//
// A text a child process of this product wrote into the product's own temporary folder (a PDF's extracted
// text): read as read_record_file reads it, within `max_bytes`.
platform::Task<std::string> read_own_temporary_output(std::string path, std::uint64_t max_bytes);
// A file the user named on the command line (a prompt file): links are followed and a FIFO is waited on,
// as the user may hand in `/dev/stdin` or a shell's process substitution, but never more than `max_bytes`
// is taken in (EFBIG "read" beyond, so a device such as /dev/zero ends too).
platform::Task<std::string> read_file_the_user_named(std::string path, std::uint64_t max_bytes);
// Opens write-only, creating with `mode` or truncating, with close-on-exec and O_DSYNC, writes all bytes,
// closes. An existing file keeps its mode; a missing parent is ENOENT. Not atomic.
platform::Task<void> write_bytes_to_file(std::string path, std::string bytes, std::uint32_t mode);
// write_bytes_to_file that refuses to follow a symbolic link in the final component (O_NOFOLLOW): a link
// there, dangling or not, raises OsError(ELOOP, "open", path) and nothing is written. For writes to paths
// that come from outside and were confined to a root.
platform::Task<void> write_bytes_no_follow(std::string path, std::string bytes, std::uint32_t mode);
// Creates `path` with `mode` and writes all bytes, only when nothing exists there (O_EXCL, so a file that
// appears meanwhile is never replaced, and a symbolic link there is not followed). Returns false when
// something already exists at the path; other failures raise.
platform::Task<bool> create_new_file(std::string path, std::string bytes, std::uint32_t mode);
// The text's UTF-8 bytes through write_bytes_to_file.
platform::Task<void> write_to_file(std::string path, std::string text, std::uint32_t mode);
// Creates the missing directories of `path` (only the last one unless `recursive`), outermost first, each
// 0755. With `exist_ok`, EEXIST from a creation in between is ignored. An existing path of any kind is a
// success.
platform::Task<void> make_directory(std::string path, bool recursive, bool exist_ok);
// The same, blocking (for code already on the worker pool).
void make_directory_blocking(const std::string& path, bool recursive, bool exist_ok);
// access(F_OK), following links: ENOENT gives false, other failures raise.
platform::Task<bool> exists(std::string path);
// exists, with any failure but a cancellation answered as false.
platform::Task<bool> exists_quietly(std::string path);
// exists, and then kind is Regular.
platform::Task<bool> exists_as_file(std::string path);
// The kind, following symbolic links.
platform::Task<FileKind> kind(std::string path);
// The directory's entries without "." and "..", kinds not following links, sorted.
platform::Task<std::vector<DirectoryEntry>> list_directory(std::string path);
// Removes a file or an empty directory.
platform::Task<void> remove(std::string path);
// Removes the entry at `path` and, when it is a directory, everything in it. Symbolic links are removed as
// links and never followed, also when `path` itself is one, so nothing outside the tree is touched. Every
// directory is opened relative to its already opened parent without following links, so a directory swapped
// for a link during the removal is not entered either. Raises OsError for the first failure (ENOENT when
// `path` does not exist); what was removed before it stays removed.
platform::Task<void> remove_tree(std::string path);
// The same beneath an open directory: removes its entry `name` (one component) and, when that is a
// directory, everything in it, each entry reached from the descriptor above it and opened without following
// a link, so nothing outside the directory `dir_fd` is touched whatever is swapped meanwhile. `shown` names
// the entry in errors. Blocking.
void remove_tree_at(int dir_fd, const std::string& name, const std::string& shown);
// The canonical absolute path (realpath); the path must exist.
platform::Task<std::string> resolve(std::string path);

// Creates a directory from `template_path` (joined onto trelmont::os::tmpdir, so a relative template lands in
// the temporary root), runs `body` with its path, then removes it with everything in it (also when the body
// raises or is cancelled; a failing removal is ignored) and returns the body's result.
platform::Task<void> with_temporary_directory_void(std::string template_path,
                                                   std::function<platform::Task<void>(std::string)> body);
template <class T>
platform::Task<T> with_temporary_directory(std::string template_path,
                                           std::function<platform::Task<T>(std::string)> body);
inline platform::Task<void> with_temporary_directory(std::string template_path,
                                                     std::function<platform::Task<void>(std::string)> body) {
  return with_temporary_directory_void(std::move(template_path), std::move(body));
}

// ---- synchronous ----

// Follows symbolic links.
Stat stat(const std::string& path);
// Creates a new 0700 directory from a template ending in "XXXXXX"; returns its path, strictly decoded.
std::string mkdtemp(const std::string& template_path);
std::string mkdtemp_bytes(const std::string& template_bytes);

// ---- template definitions ----

template <class T>
platform::Task<T> with_temporary_directory(std::string template_path,
                                           std::function<platform::Task<T>(std::string)> body) {
  std::optional<T> result;
  co_await with_temporary_directory_void(
      std::move(template_path),
      [&](std::string dir) -> platform::Task<void> { result.emplace(co_await body(std::move(dir))); });
  co_return std::move(*result);
}

}  // namespace trelmont::fsx
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
