#pragma once
// The two extra file operations of the coding daemon: renaming and truncating an open file. Both are
// synchronous (one system call on the calling thread) and raise trelmont::errno_::Errno.

#include <cstdint>
#include <string>

#include "trelmont/fsx/file.hpp"

namespace internal::fsx {

// Sets the size of a file open for writing (ftruncate).
void truncate(const trelmont::fsx::File& file, std::int64_t length);
// Renames or moves a file or directory, replacing an existing file at `to` as rename(2) does.
void rename(const std::string& from, const std::string& to);

}  // namespace internal::fsx
