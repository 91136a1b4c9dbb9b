#pragma once
// The book's own folders: <suite>/.ostrane/products/tarnwick/scrivel and what is below it (the session
// stores, a session's folder, live/, watchers/). What a project holds is outside input, and a cloned
// project may carry a link at any of them, so each folder from the suite's `.ostrane` on is opened relative
// to the one above it, never following a link, and refused when it is no folder of this user
// (trelmont::fsx::PrivateFolder); the files of a folder are made and opened beneath the descriptor that was
// checked, never by a path again. A folder made here gets mode 0755 (other daemons of the book look into
// it); the mode of one that is there is left as it is, and so are its files' (a shared checkout may be
// open to everyone): a file there is used when it is a regular file, whoever made it.
//
// A refused folder is named once in the daemon's log (take_book_folder_refusals), however often it is
// asked for, and each use of it fails with BookFolderRefused.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace scrivel {

// A book folder that is not used: its text names the folder and says why.
class BookFolderRefused : public platform::Error {
 public:
  explicit BookFolderRefused(std::string message) : message_(std::move(message)) {}
  std::string text() const override { return message_; }

 private:
  std::string message_;
};

// Opens the book folder `dir` (absolute; made with its missing parents below the suite when `create`
// says so): the components from its last `.ostrane` on are walked one by one as above, the suite root
// before them is taken as it is; a path without `.ostrane` has only its last component walked. Blocking.
// Raises BookFolderRefused, or platform::OsError (a missing folder without `create`, a failing disk).
trelmont::fsx::PrivateFolder open_book_folder(const std::string& dir, bool create);
// The same on a worker thread; the refusals not yet logged (this one's included) are logged first. A folder
// given lately is given again without a walk while its path still leads to it (one lstat).
platform::Task<trelmont::fsx::PrivateFolder> book_folder(std::string dir, bool create);
// The folder `name` below the book folder `folder`, walked as open_book_folder walks (made when `create`
// says so). Raises BookFolderRefused or platform::OsError. Blocking.
trelmont::fsx::PrivateFolder book_folder_child(const trelmont::fsx::PrivateFolder& folder,
                                               const std::string& name, bool create = false);
// Locks the file `name` of the book folder `folder` (trelmont::fsx::LockedFile::acquire_beneath): a link
// or another entry there that is no regular file raises BookFolderRefused, logged as a refused folder is.
platform::Task<trelmont::fsx::LockedFile> lock_in_book_folder(trelmont::fsx::PrivateFolder folder,
                                                              std::string name,
                                                              trelmont::fsx::LockOptions options);
// Opens the file `name` of the book folder `folder` as trelmont::fsx::PrivateFolder::open_record does;
// a refusal raises BookFolderRefused (noted for the log). Blocking.
trelmont::fsx::File open_in_book_folder(const trelmont::fsx::PrivateFolder& folder, const std::string& name,
                                        int flags, std::uint32_t mode = 0644);
// The error that reports the refused book entry, the refusal noted for the log (once per entry and
// reason).
BookFolderRefused refused_as_noted(const trelmont::fsx::RefusedEntry& refused);
// The log lines of the book folders refused since the last call, each folder once per process.
std::vector<std::string> take_book_folder_refusals();
// Writes those lines to the daemon's log as warnings.
platform::Task<void> log_book_folder_refusals();

}  // namespace scrivel
