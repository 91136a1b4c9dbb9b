#pragma once
// Credential files of a state folder (<suite>/.ostrane/...): the folders on the way made and checked one
// beneath the other (make_state_folders: under the home 0700, never through a link planted meanwhile, the
// way refused when others may change it), and the file replaced in the checked folder through its
// descriptor, never by a path.
//
// Folders the product makes in the home's state folder are made the same way (make_home_aware_directory).
//
//   co_await write_state_credential_file(home + "/.ostrane/products/tarnwick/channels.json", text);
//   co_await make_home_aware_directory(home + "/.ostrane/products/tarnwick/skills/.system");

#include <optional>
#include <string>

#include "platform/loop/async.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace trelmont::fsx {

// Replaces `path` with `bytes` at mode 0600, synced (the file and its folder flushed); in the home's state
// folder the folder holding it, when it is the user's of another mode, is set back to 0700. A path in a state
// folder is written beneath its checked folder as above (RefusedEntry for a way that is refused); any other
// as write_credential_file writes it (its folder made 0700 by its path).
platform::Task<void> write_state_credential_file(std::string path, std::string bytes);

// The folder `path` of a state folder: the way to its product folder (<suite>/.ostrane/products/<product>)
// checked and made as make_state_folders makes it, and each folder below that made beneath the one above it,
// never following a link, refused when it is another user's (0700 under the home, 0755 in a project). A
// folder below of another mode is handled as `below` says under the home, and kept in a project. None when
// `path` lies in no state folder. Raises RefusedEntry, or platform::OsError.
std::optional<PrivateFolder> open_state_folder(const std::string& path,
                                               LooseFolder below = LooseFolder::Keep);

// make_directory(path, true, true), except that a folder in the home's state folder (<home>/.ostrane/...,
// the home as is_home_suite tells it) is made with the folders on its way each beneath the one above it
// (open_state_folder: made 0700, RefusedEntry for a link or another user's folder planted there). An existing
// folder costs one status; an entry of another kind where the folder belongs is met as make_directory meets
// it. Raises platform::OsError for a failure.
void make_home_aware_directory_blocking(const std::string& path);
platform::Task<void> make_home_aware_directory(std::string path);

}  // namespace trelmont::fsx
