#pragma once
// Renaming a file or directory synchronously (one system call on the calling thread), raising
// trelmont::errno_::Errno as the other synchronous operations of this layer do (truncate, in file.hpp, is
// its sibling). The coding daemon moves a session's record directory with it (archive, restore).

#include <string>

namespace trelmont::fsx {

// Renames or moves a file or directory, replacing an existing file at `to` as rename(2) does.
void rename(const std::string& from, const std::string& to);

}  // namespace trelmont::fsx
