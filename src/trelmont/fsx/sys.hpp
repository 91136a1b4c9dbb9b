#pragma once
// The blocking system-call layer under the file operations: each helper makes its calls on the calling
// thread (a worker, for the asynchronous operations), retries EINTR, and raises platform::OsError naming the
// failed call and the path.

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace trelmont::fsx::sys {

// The path as a C string. A path holding a NUL byte would name a different file once cut at the NUL, so it
// raises OsError(EINVAL, operation, path) instead.
const char* c_path(const std::string& path, const char* operation);

int open_or_throw(const std::string& path, int flags, std::uint32_t mode);
// From offset 0 to the end, without moving the position, but never more than `max_bytes` + 1 bytes: a
// result longer than `max_bytes` says the file holds more.
std::string pread_up_to(int fd, std::uint64_t max_bytes);
void write_fully(int fd, std::string_view bytes);
void pwrite_fully(int fd, std::string_view bytes, std::int64_t offset);
void close_or_throw(int fd, const std::string& path);

// Runs `fn`; an OsError it raises that names no path (the descriptor helpers above know none) is raised
// again naming `path`, so a failed read or write says which file it was ("write '<path>': No space left
// on device").
template <class F>
decltype(auto) naming(const std::string& path, F&& fn) {
  try {
    return fn();
  } catch (const platform::OsError& e) {
    if (!e.path().empty()) throw;
    throw platform::OsError(e.code(), e.operation(), path);
  }
}

// The fcntl() region of an exclusive lock on the whole file, however long it grows. It makes no other
// call, so a fork()ed child may use it too.
struct flock whole_file_write_lock();

}  // namespace trelmont::fsx::sys
