#pragma once
// Reading and atomically replacing the credential files of the login packages. Writes go through the file
// layer's credential replace: a synced temporary file in the same directory renamed over the target, the file
// always 0600 and its directory 0700 (missing parents 0755).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/async.hpp"

namespace oauth {

// The credential stores live under the suite of a root directory (the home directory): an empty root would
// make every credential path relative, so the working directory would become the credential store. Raises a
// Failure "Failed to get home directory: HOME is empty" for it.
void require_credential_root(const std::string& root);

platform::Task<bool> file_exists_as_regular(std::string path);
// The whole file as UTF-8 text, read as a record file (trelmont::fsx::read_record_file: regular files of at
// most 64 MiB only); raises OsError, Utf8Error.
platform::Task<std::string> read_text_file(std::string path);
platform::Task<void> write_credential_file(std::string path, std::string content);
// The modification time in whole seconds, or nothing when the file cannot be examined.
platform::Task<std::optional<std::int64_t>> modification_seconds(std::string path);
platform::Task<void> remove_file(std::string path);

}  // namespace oauth
