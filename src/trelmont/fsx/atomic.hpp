#pragma once
// Atomic whole-file replacement, for records, configuration and credentials: the bytes go to a new temporary
// file in the target's directory, which is flushed to the device and then renamed over the target, so a
// reader (or a crash) sees either the old content or the new one, never a part. Not for files that carry a
// lock or for append-only logs: renaming replaces the file that a lock or an appender holds open.
//
// Failures raise platform::OsError naming the failed call; the temporary file is removed and the target is
// left as it was. A writer killed before its rename cannot remove its temporary file: the next write of the
// same target removes those of its naming whose process is gone.

#include <cstdint>
#include <string>

#include "platform/async.hpp"

namespace trelmont::fsx {

// Replaces `path` with `bytes` (text is written as its UTF-8 bytes). An existing target keeps its permission
// bits; a new one is created with `mode` (the file-creation mask applies). A target that is a symbolic link
// is written through: the link stays and the file it points to is replaced. The directory must exist (ENOENT
// otherwise).
platform::Task<void> write_atomic(std::string path, std::string bytes, std::uint32_t mode = 0644);

// write_atomic that does not follow a symbolic link at `path`: a link there (dangling or not) raises
// OsError(ELOOP, "open", path) and nothing is written. For paths that come from outside and were confined to
// a root.
platform::Task<void> write_atomic_no_follow(std::string path, std::string bytes, std::uint32_t mode = 0644);

// write_atomic for credentials: the file always ends up 0600 (also an existing one with wider bits), and its
// directory 0700: a missing directory is created (its missing parents 0755), an existing one is narrowed.
platform::Task<void> write_credential_file(std::string path, std::string bytes);

}  // namespace trelmont::fsx
