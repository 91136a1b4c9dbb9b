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
// The operations block: they run on a worker thread while the caller holds the lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace channels::intake {

// A file or folder of the home that is not used because someone else could have written it.
class RefusedFile : public platform::Error {
 public:
  RefusedFile(std::string path, std::string reason) : path_(std::move(path)), reason_(std::move(reason)) {}
  std::string text() const override { return path_ + " is left alone: " + reason_; }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_, reason_;
};

// Opens the folder `dir` (a descriptor, close-on-exec), whose last `private_folders` components are private
// folders of this user: each is made (0700) when missing, opened without following a link, refused when it
// is not this user's folder, and set back to 0700 when it has another mode. The folders above them are made
// when missing and trusted as they are. Raises RefusedFile or platform::OsError.
int open_private_folder(const std::string& dir, std::size_t private_folders);

// The private folders of what lies directly in a home's intake folder (<product>/gateway/intake): that
// folder and the gateway folder above it.
inline constexpr std::size_t kIntakeFolderDepth = 2;

class LineFile {
 public:
  // `private_folders`: how many folders above the file, its own first, are the home's private folders
  // (see open_private_folder).
  LineFile(std::string path, std::size_t private_folders);
  ~LineFile();
  LineFile(LineFile&& other) noexcept;
  LineFile& operator=(LineFile&& other) noexcept;
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  const std::string& path() const { return path_; }
  std::string lock_path() const { return path_ + ".lock"; }

  // Hands every complete line added since the last call to `fold`, in order, without its line end; calls
  // `reset` first when the file is not the one read before (new to this reader, or replaced). Creates the
  // file (0600) and its folders (0700) when missing. Raises RefusedFile or platform::OsError.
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
  void hold(int fd);

  std::string path_;
  std::size_t private_folders_;
  int held_ = -1;            // the file last read, open for as long as it is the one read
  std::int64_t offset_ = 0;  // the end of the last complete line read
  std::int64_t end_ = 0;     // the file's size at the last read
  std::size_t torn_ = 0;
};

}  // namespace channels::intake
