#pragma once
// A file of lines that the gateways of one home share: each reads and writes it only while it holds the lock
// file beside it ("<path>.lock"), so every decision is made against what the file holds. A reader keeps where
// it stopped and reads only what was added since; a file replaced whole (a compaction by any process) is
// read again from its start. Appends reach the device before they return. A line that a writer left
// unfinished (a full disk, a power failure) is ended by the next append and skipped by every reader.
//
// The operations block: they run on a worker thread while the caller holds the lock.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace channels::intake {

class LineFile {
 public:
  explicit LineFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  std::string lock_path() const { return path_ + ".lock"; }

  // Hands every complete line added since the last call to `fold`, in order, without its line end; calls
  // `reset` first when the file is not the one read before (new to this reader, or replaced). Creates the
  // file (0600) and its directory (0700) when missing. Raises platform::OsError.
  void refresh(const std::function<void()>& reset, const std::function<void(std::string_view)>& fold);
  // Appends `lines` (each ending in a line feed) after a refresh, and waits for them to reach the device. A
  // write that fails leaves the file as it was and raises.
  void append(std::string_view lines);
  // Replaces the file whole by `content` (a temporary renamed over it, flushed with its directory); the next
  // refresh reads nothing of it again.
  void replace(std::string_view content);
  // Lines skipped since the file was last read from its start: unfinished ones, ended by a later append.
  std::size_t torn_lines() const { return torn_; }

 private:
  std::string path_;
  std::uint64_t device_ = 0, inode_ = 0;
  bool known_ = false;
  std::int64_t offset_ = 0;  // the end of the last complete line read
  std::int64_t end_ = 0;     // the file's size at the last read
  std::size_t torn_ = 0;
};

}  // namespace channels::intake
