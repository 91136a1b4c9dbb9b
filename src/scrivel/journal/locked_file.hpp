#pragma once
// Small whole-file records of a coding session (session.json and its siblings). A write replaces the file
// atomically (a temporary file renamed over it) while holding the sidecar lock `<path>.lock`, so writers
// queue one after another and a writer killed at any moment leaves the old file or the new one whole; a
// reader therefore needs no lock. A file that is missing or does not decode as UTF-8 reads as none, and its
// content is rebuilt from the journal by the caller. The folder is a book folder (book_folder.hpp): the file,
// its lock and the temporary are made beneath the descriptor of the folder that was checked.

#include <optional>
#include <string>

#include "platform/loop/async.hpp"

namespace scrivel {

// Creates the missing directories, then replaces the file (0644 when new) under the sidecar lock. Raises
// BookFolderRefused for a folder or file of the book that is not used.
platform::Task<void> write_locked_file(std::string path, std::string text);
// The whole text; none for a missing file, one that is not UTF-8, or one in a refused book folder. A file
// that is no regular file (a FIFO, a device: refused at the open, which never blocks) or holds more than
// trelmont::fsx::bounds::kSessionRecordBytes is refused before it is read, named in one line of the
// daemon's log, and reads as none too. Raises other file-system failures.
platform::Task<std::optional<std::string>> read_locked_file(std::string path);
// The same on the calling thread (a worker's); the line of a refusal is noted for the log
// (log_book_folder_refusals writes it).
std::optional<std::string> read_locked_file_blocking(const std::string& path);

}  // namespace scrivel
