#pragma once
// A claimant's liveness file in the book: <scrivel>/live/<24 hex digits>.live beside the session store
// (<suite>/.ostrane/products/tarnwick/scrivel/live for the journals of .../scrivel/sessions). The claimant
// holds an open file description write lock (F_OFD_SETLK) on it for its whole life, through a close-on-exec
// descriptor it keeps open, so every daemon of the book sees whether it is held whatever its home or pid
// namespace, and the kernel lets go of it however the claimant ends.
//
// Only a write lock counts as life. The file is readable by everyone who can read the book, so anyone may
// open it and take a read lock (an OFD lock or a classic one); such a lock says nothing about the claimant
// and never keeps a dead one alive. The file holds nothing and names nothing to act on: a file nobody
// write-locks (or one that is missing, a link, not a regular file, or a name of another form) is a dead
// claimant, so a planted one can only make a claim look dead. Whoever makes a liveness file in a folder
// first removes the files there nobody holds.

#include <mutex>
#include <string>
#include <string_view>

#include "trelmont/fsx/private_folder.hpp"

namespace scrivel {

// Whether `name` has a liveness file's form: 24 lowercase hexadecimal digits and ".live".
bool liveness_file_name(std::string_view name);
// The folder whose live/ holds the liveness files for the journal at `journal_path`: <scrivel> for
// <scrivel>/sessions/<id>/journal.jsonl; empty for an empty path.
std::string liveness_parent(std::string_view journal_path);
// This process's liveness file in the liveness folder below `parent`, made (the folder too) and
// write-locked at the first need, after the folder's files nobody holds are removed; its name, or empty
// when there is none. Blocking.
std::string own_liveness_file(const std::string& parent);
// Whether `name` is one of this process's liveness files.
bool owns_liveness_file(std::string_view name);
// Whether some open of the liveness file `name` below `parent`, this process's own included, holds a write
// lock on it. Blocking; never blocks on the file itself (a pipe by a good name is not opened).
bool liveness_file_held(const std::string& parent, const std::string& name);
// The liveness folder below `parent`, for many looks in a row (a claim judges every claimant of its
// journal): walked once, at the first look, and every liveness file looked at beneath that descriptor.
// Safe to use from several threads.
class LivenessFolder {
 public:
  explicit LivenessFolder(std::string parent) : parent_(std::move(parent)) {}
  // As liveness_file_held, for this folder. Blocking.
  bool held(const std::string& name);

 private:
  std::string parent_;
  std::once_flag walked_;
  trelmont::fsx::PrivateFolder dir_;  // none when the folder cannot be opened
};
// Removes this process's liveness files and lets go of their locks; its claims that name one are dead from
// then on. Blocking.
void drop_own_liveness_files();

}  // namespace scrivel
