#pragma once
// An open file: the descriptor that the file operations, the truncation and the locks work on. A File owns
// its descriptor and closes it when destroyed; it is moved, never copied, because closing any descriptor of a
// file drops the process's lock on that file.

#include <cstdint>
#include <string>

#include "platform/loop/async.hpp"

namespace trelmont::fsx {

// How to open a file. `mode` gives the permission bits of a file that `create` makes (the process's
// file-creation mask applies); an existing file keeps its own.
struct OpenOptions {
  bool read = true;
  bool write = false;
  bool create = false;
  bool truncate = false;
  bool append = false;
  std::uint32_t mode = 0644;
};

class File {
 public:
  File() = default;
  // Takes ownership of an open descriptor.
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path` (close-on-exec) on a worker thread; raises platform::OsError("open", path).
  static platform::Task<File> open(std::string path, OpenOptions options = {});

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives up ownership of the descriptor without closing it.
  int release() noexcept;
  // Closes the descriptor now; raises platform::OsError("close") when the system reports a failure (the
  // descriptor is gone either way).
  void close();

  // Writes all bytes at the current position, on a worker thread; raises OsError("write").
  platform::Task<void> write_all(std::string bytes);

 private:
  int fd_ = -1;
};

// Sets the size of a file open for writing (ftruncate); raises trelmont::errno_::Errno.
void truncate(const File& file, std::int64_t length);

}  // namespace trelmont::fsx
