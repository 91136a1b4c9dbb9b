#pragma once
// File helpers of the job store (used by the store and the runs index; not part of the store's interface).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"

namespace job::store_io {

// Store files are bounded as a job file is (trelmont::fsx::bounds::kJobFileBytes): larger ones are refused
// rather than read into memory.
inline constexpr std::uint64_t kMaxStoreFileBytes = trelmont::fsx::bounds::kJobFileBytes;

// Blocking, for work already on a worker thread (the runs scan, the index read): the rules of
// trelmont::fsx::read_record_file. The whole file as text as text allows (trelmont::fsx::as_text); refuses
// what is not a regular file (EISDIR for a directory, EINVAL for other kinds, never blocking on a pipe) and
// files above kMaxStoreFileBytes (EFBIG); raises platform::OsError.
std::string read_text_blocking(const std::string& path);

// Blocking: access(F_OK) with links followed; ENOENT gives false, other failures raise platform::OsError.
bool exists_blocking(const std::string& path);

// Blocking: the directory's entries (no "." and ".."), kinds not following links, sorted like
// trelmont::fsx::list_directory (shorter names first, then by UTF-16 code units). Raises platform::OsError.
std::vector<trelmont::fsx::DirectoryEntry> list_blocking(const std::string& path);

// Blocking: makes the folder `path` with its missing ancestors. One in a state folder (below `.ostrane`) is
// made with the folders on its way each beneath the one above it, never following a link, and checked
// (trelmont::fsx::make_state_folders: 0700 under the home, 0755 in a project), so a link or a folder of
// another user planted on the way (in a home others may add names to) raises RefusedEntry; any other by its
// path (0755). An existing folder costs one status. Raises platform::OsError for a failure.
void make_store_folder_blocking(const std::string& path);

// Blocking: makes each directory with its missing ancestors (trelmont::fsx::make_home_aware_directory: in the
// home's state folder beneath the checked way, 0700; else 0755 by its path), in order; every failure is
// ignored (the next file operation reports it). One call on the worker pool for several directories.
void make_directories_quietly_blocking(const std::vector<std::string>& paths);
// The same on the worker pool.
platform::Task<void> make_directories_quietly(std::vector<std::string> paths);

// Blocking: makes each of `paths`, folders of one store root, as make_directories_quietly_blocking does,
// except that a refusal of make_store_folder_blocking (RefusedEntry) is raised.
void make_store_folders_blocking(const std::vector<std::string>& paths);
// The same on the worker pool.
platform::Task<void> make_store_folders(std::vector<std::string> paths);

// Writes the compact JSON text of `v` over `path` by atomic replace (mode 0644 for a new file), flushed
// to the device before it returns (trelmont::fsx::write_atomic).
platform::Task<void> write_json_file(std::string path, const boost::json::value& v);
// The same in the record class (trelmont::fsx::write_record): flushed by the next durability barrier.
platform::Task<void> write_json_record(std::string path, const boost::json::value& v);

// What identifies the content of a file that only ever changes by atomic replace: each replace makes a new
// inode, and a write in place changes the size or the modification time. A missing file has its own stamp.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Blocking: the stamp of `path` (links followed); a missing file gives the missing stamp, other failures
// raise platform::OsError.
FileStamp stamp_blocking(const std::string& path);
// Blocking: read_text_blocking, with the stamp of the file read (taken from the open descriptor).
std::string read_stamped_text_blocking(const std::string& path, FileStamp& stamp);

}  // namespace job::store_io
