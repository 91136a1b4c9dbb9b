#include "scrivel/journal/locked_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/text/utf.hpp"
#include "scrivel/journal/book_folder.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/private_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

using platform::Task;

Task<void> write_locked_file(std::string path, std::string text) {
  auto folder = co_await book_folder(trelmont::pathx::dirname(path), true);
  const std::string name(trelmont::pathx::basename(path));
  auto lock = co_await lock_in_book_folder(folder, name + ".lock", {.wait_ms = -1, .mode = 0644});
  co_await platform::run_blocking_void(
      [&] { trelmont::fsx::replace_at(folder.fd(), name, text, 0644, path); });
}

namespace {

constexpr std::uint64_t kBound = trelmont::fsx::bounds::kSessionRecordBytes;

// The refusal of a record too large to be read, noted for the log as a refused book entry is.
void note_too_large(const std::string& path) {
  (void)refused_as_noted(
      trelmont::fsx::RefusedEntry(path, "larger than " + std::to_string(kBound) + " bytes"));
}

}  // namespace

std::optional<std::string> read_locked_file_blocking(const std::string& path) {
  try {
    auto folder = open_book_folder(trelmont::pathx::dirname(path), false);
    // A regular file only, opened without blocking (PrivateFolder::open_record).
    auto file = open_in_book_folder(folder, std::string(trelmont::pathx::basename(path)), O_RDONLY);
    struct stat st{};
    if (::fstat(file.fd(), &st) != 0) throw platform::OsError(errno, "fstat", path);
    if (static_cast<std::uint64_t>(st.st_size) > kBound)
      throw trelmont::fsx::bounds::larger_than(path, kBound);
    return trelmont::fsx::as_text(trelmont::fsx::read_descriptor(file.fd(), path, kBound));
  } catch (const platform::OsError& e) {
    if (e.code() == ENOENT) return std::nullopt;
    if (e.code() != EFBIG) throw;
    note_too_large(path);
  } catch (const BookFolderRefused&) {
    // Noted for the log; the caller rebuilds what it needs from the journal.
    return std::nullopt;
  }
  return std::nullopt;
}

Task<std::optional<std::string>> read_locked_file(std::string path) {
  // The folder's walk, the file's open and its read in one trip to the worker pool.
  auto text = co_await platform::run_blocking([&] { return read_locked_file_blocking(path); });
  co_await log_book_folder_refusals();
  co_return text;
}

}  // namespace scrivel
