#pragma once
// A file of lines that the gateways of one home share: each reads and writes it only while it holds the lock
// file beside it ("<path>.lock"), so every decision is made against what the file holds. A reader keeps where
// it stopped and reads only what was added since; a file replaced whole (a compaction by any process) is
// read again from its start. Appends reach the device before they return. A line that a writer left
// unfinished (a full disk, a power failure) is ended by the next append and skipped by every reader.
//
// The file is known by the descriptor last read, kept open: a file that is held open keeps its inode
// number, so a file that replaced it can never pass for it, however often the file system hands out
// numbers again.
//
// What the file holds is believed only when nobody else can have written it: the folders above it that
// are the home's private ones are this user's, mode 0700 (made so, or set back to it), opened without
// following links, and the file is a regular file of this user that no group or other user can write,
// opened without following a link and without blocking (a FIFO in its place cannot hold a reader). Anything
// else is left as it is and raises RefusedFile, which names it and says why.
//
// The folder is walked once (PrivateFolder) and its descriptor kept; every file of it, the lock file too, is
// opened relative to that descriptor, never by its path, so a folder swapped for a link cannot lead
// anything elsewhere. The kept descriptor serves while the folder's path still leads to it; otherwise the
// folder is walked and checked again.
//
// What was read is known by more than the file: a change in place of what a reader already read is seen,
// whatever comes after it (a hand's edit, then another gateway's appends). Every append or rewrite of the
// product records where it left the log in a file beside it ("<path>.end": the file's device, inode, size
// and change time, and an epoch), and a reader keeps a digest of the bytes it read. The epoch goes on while
// each append starts from the state the record names, and a new one begins when it does not (the log was
// changed by someone else in between). So a reader whose last look was at a state of the current epoch, and
// finds the log in the state the record names, knows that only the product's appends came since and reads
// only what was added (the common path: one small read beside the log, none of what was read). Any other
// change (the record names another state or epoch, a hand's append or edit, the same size with another
// change time) has what was read read again and compared with the digest: unchanged, only what was added
// is read; changed, the whole file is read again from its start. A reader that finds the log in a state
// the record does not name records it, in a new epoch, once it has checked what it read.
//
// The check's exact limit: a write in place by someone else that keeps the file's size is not seen when
// it leaves the change time as a recorded state has it, which takes a file system whose change times did
// not move between that write and the product's look at the file (a clock coarser than the interval), or a
// write that lands while a gateway appends, between its look at the file before its write and its look
// after. What was read is compared by a 64-bit FNV-1a digest: a change of a single byte always changes
// it; another change is missed only when it leaves the digest the same (by chance, about 1 in 2^64; FNV-1a
// is no defence against a writer who seeks that, but such a writer can write the log itself anyway).
//
// The operations block: they run on a worker thread while the caller holds the lock.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/kept_folder.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace channels::intake {

// A file or folder of the home that is not used because someone else could have written it.
using RefusedFile = trelmont::fsx::RefusedEntry;

// The private folders of what lies directly in a home's intake folder (<product>/gateway/intake): that
// folder and the gateway folder above it.
inline constexpr std::size_t kIntakeFolderDepth = 2;

class LineFile {
 public:
  // `private_folders`: how many folders above the file, its own first, are the home's private folders.
  LineFile(std::string path, std::size_t private_folders);
  ~LineFile() = default;
  LineFile(LineFile&& other) noexcept = default;
  LineFile& operator=(LineFile&& other) noexcept = default;
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  const std::string& path() const { return path_; }
  std::string lock_name() const { return name_ + ".lock"; }
  // The file's folder, checked (see trelmont::fsx::KeptFolder): the lock is taken beneath it, and the
  // operations below are given the same one. Safe to use from several threads.
  trelmont::fsx::PrivateFolder folder() const { return folder_->get(); }

  // Hands every complete line added since the last call to `fold`, in order, without its line end; calls
  // `reset` first when the file is not the one read before (new to this reader, replaced, or rewritten in
  // place). Creates the file (0600) when missing. Raises RefusedFile or platform::OsError.
  void refresh(const trelmont::fsx::PrivateFolder& dir, const std::function<void()>& reset,
               const std::function<void(std::string_view)>& fold);
  // Appends `lines` (each ending in a line feed) after a refresh, and waits for them to reach the device. A
  // write that fails leaves the file as it was and raises.
  void append(const trelmont::fsx::PrivateFolder& dir, std::string_view lines);
  // Replaces the file whole by `content` (a temporary renamed over it, flushed with its directory); the next
  // refresh reads nothing of it again.
  void replace(const trelmont::fsx::PrivateFolder& dir, std::string_view content);
  // The same in the folder as folder() gives it.
  void refresh(const std::function<void()>& reset, const std::function<void(std::string_view)>& fold) {
    refresh(folder(), reset, fold);
  }
  void append(std::string_view lines) { append(folder(), lines); }
  void replace(std::string_view content) { replace(folder(), content); }
  // Where the product's last append or rewrite left the file: the record kept beside it.
  struct End;

  // Lines skipped since the file was last read from its start: unfinished ones, ended by a later append.
  std::size_t torn_lines() const { return torn_; }

 private:
  void hold(trelmont::fsx::File file, const struct stat& st);
  void forget();
  bool still_as_read(const struct stat& st, const End* end) const;
  void fold_lines(std::string_view bytes, const std::function<void(std::string_view)>& fold);
  void agree(const trelmont::fsx::PrivateFolder& dir, const struct stat& st, const End* end);
  std::string end_name() const { return name_ + ".end"; }

  std::string path_;
  std::string name_;
  std::unique_ptr<trelmont::fsx::KeptFolder> folder_;
  trelmont::fsx::File held_;  // the file last read, open for as long as it is the one read
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::int64_t offset_ = 0;    // the end of the last complete line read
  std::int64_t end_ = 0;       // the file's size at the last read
  struct timespec changed_{};  // the file's change time at the last read or append
  std::uint64_t digest_ = 0;   // of the bytes before offset_
  // The epoch of the record that named the file as this reader last left it, none when it named another.
  std::optional<std::uint64_t> agreed_;
  std::size_t torn_ = 0;
};

}  // namespace channels::intake
