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
// What a logout leaves in a credentials file kept through the user's own link: an empty JSON object, a login
// of nobody (holds_login).
inline constexpr std::string_view kNoLogin = "{}";
// Whether the credentials file at `path` holds a login: a regular file (links followed) other than kNoLogin.
// A file that cannot be read or parsed holds one here: its reader says why it cannot be used.
platform::Task<bool> holds_login(std::string path);
// Removes the login stored at `path` and says whether there was one (holds_login). A regular file is removed;
// a file kept as the user's own link (a dotfiles checkout's) is replaced where the link leads with kNoLogin,
// the link kept, so the tokens leave the file that held them (trelmont::fsx::replace_home_link_target_now:
// RefusedEntry, nothing written, for a link whose way is refused or a file of another user's); another link
// is removed.
platform::Task<bool> remove_login(std::string path);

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
