#pragma once
// The file operations of the native file tools, each beneath the book root through descriptors
// (trelmont::fsx::Beneath): the root is opened once per operation and every name is opened from it with the
// kernel keeping each step below it, so a directory or file of the book swapped for a symbolic link to
// outside between the tool's checks and its open leads nowhere. What a read may not take is refused at once
// (a FIFO, a device, a socket: never waited on), and files are read in bounded blocks.
//
// `relative` is the book-relative name a resolution answered ("." or "" for the root). Failures raise
// platform::OsError; `fsx::is_outside` tells a name that led out of the book apart.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/loop/async.hpp"

namespace scrivel {

// The most bytes a tool takes in whole to change a file (edit, write's diff, the patch tools).
inline constexpr std::uint64_t kBookFileMaxBytes = 64ull << 20;

// The start of a file, at most `keep_bytes` of it, and the length of that start in UTF-16 units: the read
// stops at the bound (a byte past it tells whether more follows), whatever the file's size.
struct BookFilePrefix {
  std::string text;
  std::uint64_t utf16_length = 0;  // of `text`
  bool cut = false;                // bytes after `text` were left out
};
platform::Task<BookFilePrefix> read_book_prefix(std::string book_root, std::string relative,
                                                std::uint64_t keep_bytes);
// The whole file, at most kBookFileMaxBytes of it (EFBIG beyond); nothing when the name does not exist.
platform::Task<std::optional<std::string>> read_book_file(std::string book_root, std::string relative);
// Writes in place (0644 for a new file), missing parents made when `create_parents`; the final component
// is never followed when it is a link and must be a regular file when it exists.
platform::Task<void> write_book_file(std::string book_root, std::string relative, std::string bytes,
                                     bool create_parents);
// Replaces the file atomically (an existing file keeps its permission bits, a new one gets 0644), parents
// made; the final component as write_book_file takes it.
platform::Task<void> replace_book_file(std::string book_root, std::string relative, std::string bytes);
// Removes the entry (a link as the link itself); false when there was none.
platform::Task<bool> remove_book_file(std::string book_root, std::string relative);
// True when the name exists beneath the book (links inside it followed).
platform::Task<bool> book_file_exists(std::string book_root, std::string relative);
// True when the name, links followed, leads out of the book (a missing name does not).
platform::Task<bool> book_path_leads_outside(std::string book_root, std::string relative);

}  // namespace scrivel
