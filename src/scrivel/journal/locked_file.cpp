#include "scrivel/journal/locked_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/utf.hpp"
#include "scrivel/journal/book_folder.hpp"
#include "scrivel/journal/journal.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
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

Task<std::optional<std::string>> read_locked_file(std::string path) {
  std::optional<trelmont::fsx::File> file;
  bool refused = false;
  try {
    // The folder's walk and the file's open in one trip to the worker pool.
    file.emplace(co_await platform::run_blocking([&] {
      auto folder = open_book_folder(trelmont::pathx::dirname(path), false);
      return open_in_book_folder(folder, std::string(trelmont::pathx::basename(path)), O_RDONLY);
    }));
  } catch (const platform::OsError& e) {
    if (e.code() == ENOENT) co_return std::nullopt;
    throw;
  } catch (const BookFolderRefused&) {
    refused = true;
  }
  if (refused) {
    // Logged once; the caller rebuilds what it needs from the journal.
    co_await log_book_folder_refusals();
    co_return std::nullopt;
  }
  struct stat st{};
  if (::fstat(file->fd(), &st) != 0) throw platform::OsError(errno, "fstat", path);
  if (st.st_size >= 2147483648LL) throw JournalError("Scrivel durable file is too large to read: " + path);
  if (st.st_size == 0) co_return std::string();
  auto bytes = co_await file->read_all();
  if (!platform::utf::is_valid(bytes)) co_return std::nullopt;
  co_return bytes;
}

}  // namespace scrivel
