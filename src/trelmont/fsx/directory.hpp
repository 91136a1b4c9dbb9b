#pragma once
// Reading an open directory, shared by the listing by path, the confined listing and the tree removal.

#include <dirent.h>

#include <string>
#include <vector>

#include "trelmont/fsx/fsx.hpp"

namespace trelmont::fsx {

// The next entry of `dir` other than "." and "..", or null at the end. `path` names the directory in the
// OsError a failed readdir raises.
dirent* next_entry(DIR* dir, const std::string& path);

// Every entry of `dir` (which `shown` names: the entries' paths are joined to it, and so are the messages),
// each with its kind read from the entry itself without following a link, in DirectoryEntry order.
std::vector<DirectoryEntry> read_entries(DIR* dir, const std::string& shown);

}  // namespace trelmont::fsx
