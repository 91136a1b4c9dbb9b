#pragma once
// Reading and atomically replacing the credential files of the login packages. Writes go through the file
// layer's credential replace: a synced temporary file in the same directory renamed over the target, the file
// always 0600 and its directory 0700 (missing parents 0755).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/loop/async.hpp"

namespace oauth {

// The user's home directory, where the login packages keep their stores; prints "ERROR in @os.home():
// <cause>" and raises a Failure carrying "Failed to get home directory" when there is none, and "Failed to
// get home directory: HOME is empty" when it is the empty text.
std::string credential_home();
// "credentials/<file_name>" in the product directory of the root's suite.
std::string credential_path_for_workspace_root(const std::string& workspace_root, std::string_view file_name);
// Removes the file at `path` when it is a regular file.
platform::Task<void> remove_regular_file(std::string path);

// The credential stores live under the suite of a root directory (the home directory): an empty root would
// make every credential path relative, so the working directory would become the credential store. Raises a
// Failure "Failed to get home directory: HOME is empty" for it.
void require_credential_root(const std::string& root);

platform::Task<bool> file_exists_as_regular(std::string path);
// The whole file as text as text allows (trelmont::fsx::as_text), read as a record file
// (trelmont::fsx::read_record_file: regular files within a settings file's bound only); raises OsError.
platform::Task<std::string> read_text_file(std::string path);
platform::Task<void> write_credential_file(std::string path, std::string content);
// The modification time in whole seconds, or nothing when the file cannot be examined.
platform::Task<std::optional<std::int64_t>> modification_seconds(std::string path);
platform::Task<void> remove_file(std::string path);

}  // namespace oauth
