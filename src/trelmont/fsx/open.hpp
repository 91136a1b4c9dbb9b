#pragma once
// The file layer's opens for callers that work on descriptors themselves: each is one system call, named for
// what it opens and how, so that no code outside the file layer calls open(2) and its kind by path
// (scripts/check-reads refuses any other). Each returns the new descriptor (close-on-exec), or -1 with errno
// set as the call left it, so that a caller tells its own cases apart (a missing file is no failure for
// most); none raises but read_own_proc_file. Each is defined out of line, in open.cpp. They sit at the
// bottom of the file layer, below the process layer (trelmont/os), which reads its own /proc files through
// them: so they use the descriptor (fsx/file.hpp) and the system-call helpers (fsx/sys.hpp) alone, nothing
// of os/ or of the file layer above them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelmont::fsx {

// Whether an open follows a symbolic link in the final component of its name.
enum class Links : std::uint8_t { Follow, NoFollow };

// Opens the directory `path` to reach its entries through the descriptor (O_RDONLY | O_DIRECTORY): anything
// else there is ENOTDIR. Links are followed.
int open_directory(const std::string& path) noexcept;
// The same for `name` relative to the open directory `dir_fd` (or AT_FDCWD).
int open_directory_at(int dir_fd, const char* name) noexcept;

// Opens `name` relative to the open directory `dir_fd` (or AT_FDCWD) for reading without ever blocking on it
// (O_NONBLOCK, O_NOCTTY): a FIFO or a device opens at once, so the caller takes it only when its fstat says
// it is a regular file. With Links::NoFollow a link in the final component is ELOOP. It is one openat: a
// ".." or a link before the final component leads where it leads (Beneath keeps a name below its root).
int openat_nonblocking(int dir_fd, const char* name, Links links) noexcept;

// Opens the log file `path` to append to, created with `mode` when missing: every write lands at the file's
// end, also when other processes append to it meanwhile, and nothing in it is ever truncated.
int open_for_append(const std::string& path, std::uint32_t mode) noexcept;

// The next entries of the open directory `dir_fd` as the kernel's linux_dirent64 records (getdents64), into
// `buffer`: how many bytes it filled, 0 at the end, -1 with errno on a failure.
long read_directory_records(int dir_fd, void* buffer, std::size_t size) noexcept;

// The bound of this process's own /proc files (its argument vector, its stat line), which the kernel shows
// with size 0: the argument vector is at most ARG_MAX.
inline constexpr std::uint64_t kOwnProcFileBytes = std::uint64_t{16} << 20;

// This process's own /proc file /proc/self/`name` (cmdline, stat): read whole, within `max_bytes`. Raises
// platform::OsError naming the file: "open" or "read" as the system failed, EFBIG "read" past the bound.
std::string read_own_proc_file(std::string_view name, std::uint64_t max_bytes = kOwnProcFileBytes);

}  // namespace trelmont::fsx
