#pragma once
// A product's own folder under a suite root (<suite>/.ostrane/products/<product>) and the files in it,
// reached so that nothing a project carries can lead a read or a write elsewhere.
//
// A project's checkout (the serving folder, the working directory, a workspace) is outside input: a
// cloned repository may carry `.ostrane`, `.ostrane/products` or the product folder as a link to anywhere
// (git keeps absolute links), or folders of another user. So in a project each folder from `.ostrane` on
// is opened relative to the one above it, never following a link, and refused (RefusedEntry) when it is
// no folder of this user (trelmont::fsx::PrivateFolder); its files are opened beneath the checked
// descriptor, never following a link there either. A folder made here gets mode 0755; the mode of one
// that is there is left as it is, and a file there is used when it is a regular file.
//
// The user's home is no project: its product folder is reached as the user set it up (links the user made
// are followed up to the product folder), and its files are the user's own records: regular files of the
// user that no group or other user can write, opened without following a link.
//
//   auto dir = open_product_folder(serve, "tarnwick", {"conversations"}, true);
//   auto text = read_product_file(cwd + "/.ostrane/products/tarnwick/tarnwick.json");
//
// All calls block (worker threads).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop/async.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace trelmont::fsx {

// Whether `suite` (a suite root) is the user's home directory (HOME), or the home given to this command
// (take_as_home), by its text or its resolved path.
bool is_home_suite(const std::string& suite);

// Takes `home`, the home a command was given (--home), as the user's home for the rest of this process
// beside HOME: its product folder and files are reached and believed as the home's are (the chain checked,
// a file others may write refused), not as a project's. An empty `home` is ignored.
void take_as_home(const std::string& home);

// `path` split at its last `.ostrane` component: the folder above it (the suite root) and the components
// from `.ostrane` on. None when no component is `.ostrane`.
struct StateFolderSplit {
  std::string suite;
  std::vector<std::string> names;
};
std::optional<StateFolderSplit> split_at_state_folder(const std::string& path);

// The first entry on the way to the folder `path` (absolute), `path` itself included, that is there but is
// no folder (links followed as a lookup of the path follows them): a FIFO or a file where a clone should
// carry a folder. None when every entry there is a folder, or when the way ends at a missing one.
std::optional<std::string> non_folder_on_the_way(const std::string& path);

// The folder <suite of `workspace`>/.ostrane/products/<product>/<below...>, walked as above (`below`: one
// component each). With `create` the missing folders are made. Raises RefusedEntry for a folder that is
// not used, platform::OsError for other failures (ENOENT for a missing folder without `create`).
PrivateFolder open_product_folder(const std::string& workspace, std::string_view product,
                                  const std::vector<std::string>& below, bool create);

// The same for <root>/.ostrane/products/<product>/<below...> of `root` itself, which keeps a state folder of
// its own even where it lies in a suite (a book's workspace, <suite>/books/<book>).
PrivateFolder open_own_product_folder(const std::string& root, std::string_view product,
                                      const std::vector<std::string>& below, bool create);

// Makes the folder `dir` (absolute) and the missing ones above it from its last `.ostrane` component on,
// each beneath the one above it as open_product_folder walks them (under the home reached as the user set
// it up, the folders made 0700; in a project 0755), and gives the last one. None when `dir` has no
// `.ostrane` component. Raises RefusedEntry, or platform::OsError.
std::optional<PrivateFolder> make_state_folders(const std::string& dir);

// The same for the product's scratch folder <suite of `workspace`>/.tmp/products/<product>/<below...>: in a
// project each folder from `.tmp` on walked without following a link; under the home reached as the
// user set it up, as above.
PrivateFolder open_product_tmp_folder(const std::string& workspace, std::string_view product,
                                      const std::vector<std::string>& below, bool create);

// Why the open `fd` (status `st`), the entry `shown` of the home's checked `folder`, is no file of the user's
// own settings to believe: not a regular file, another user's (root's is taken as the user's own), or one a
// group or another user may write by its mode or its ACL, the reason ending with its fix (chmod_fix,
// setfacl_fix; a default ACL entry of the folder that would be copied into the file again named with its
// own). Empty when it is one.
std::string untrusted_home_file(const PrivateFolder& folder, int fd, const struct stat& st,
                                const std::string& shown);

// Where the entry `names.back()` of the home's checked `folder` leads when it is a link of the user's (a
// settings file kept in a dotfiles checkout), `names` the components from `.ostrane` below `suite` (the
// home) down to it: its way checked as PrivateFolder::check_own_file checks it (RefusedEntry when it does
// not pass), the folder holding the file it names opened by that folder's real path, and the file's name
// there. None when the entry is no link of the user's (a file, a missing entry, another user's link).
struct HomeLinkTarget {
  PrivateFolder folder;
  std::string name;
};
std::optional<HomeLinkTarget> home_link_target(const PrivateFolder& folder, const std::string& suite,
                                               const std::vector<std::string>& names);

// The bytes of the file `names.back()` of the home's checked `folder` (within `max_bytes`), `names` the
// components from `.ostrane` below `suite` (the home) down to the file: opened beneath `folder` without
// following a link, or through a link of the user's whose way the home chain's check of a link passes
// (home_link_target: opened beneath the folder the file lies in), and read only when untrusted_home_file
// finds nothing in what was opened (RefusedEntry naming the fix, the default ACL that of the folder the
// file lies in). Raises OsError ("open", ENOENT for a missing file) and the bounded
// reader's refusals (read_bounds.hpp) as read_record_file does.
std::string read_home_entry(const PrivateFolder& folder, const std::string& suite,
                            const std::vector<std::string>& names, std::uint64_t max_bytes);

// Whether `path` names an entry below the home's state folder (<home>/.ostrane/..., the home as is_home_suite
// tells it, by the text of `path` and at most two statuses): a file there is read by the door alone
// (read_product_file_now: the home chain's check, then the opened file's owner and writers), to which the
// plain readers (read_record_file, read_record_file_now) hand such a path instead of opening it.
bool in_home_state_folder(const std::string& path);

// The bytes of the file `path` (absolute; at most `max_bytes`; as_text gives their text). A path in the
// home's state folder is read beneath the folders the home chain checks (PrivateFolder::open_own), the file
// opened there without following a link and refused (RefusedEntry) unless untrusted_home_file finds
// nothing. A path with
// a `.ostrane` component below a suite root that is not the home is read as a project's file: its folders
// from the last `.ostrane` on walked without following links, the file opened beneath the last one without
// following a link, a regular file opened without blocking. Any other path is read as read_record_file reads
// it. Raises RefusedEntry, or platform::OsError as read_record_file does (ENOENT for a missing file or
// folder); with `missing_ok` a missing one gives none instead.
std::optional<std::string> read_product_file_now(const std::string& path, std::uint64_t max_bytes,
                                                 bool missing_ok);
// When `path` is a file of the home's state folder kept as a link of the user's (home_link_target), replaces
// the file the link names with `bytes` at `mode` (replace_at beneath that file's folder: atomic, the link
// kept) and answers true; false when `path` is no such link (nothing written). Raises RefusedEntry for a
// link whose way is refused, and for a file of another user's (root's, which is read) where the link
// leads or in the state folder itself: it is never replaced. OsError for a failure.
bool replace_home_link_target_now(const std::string& path, std::string_view bytes, std::uint32_t mode);

// The same on a worker thread, a missing file raising.
platform::Task<std::string> read_product_file(std::string path, std::uint64_t max_bytes);

}  // namespace trelmont::fsx
