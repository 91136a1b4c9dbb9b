#include "scrivel/journal/locked_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/utf.hpp"
#include "scrivel/journal/journal.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

using platform::Task;

Task<void> write_locked_file(std::string path, std::string text) {
  co_await trelmont::fsx::make_directory(trelmont::pathx::dirname(path), true, true);
  auto lock = co_await trelmont::fsx::LockedFile::acquire(path + ".lock", {.wait_ms = -1, .mode = 0644});
  co_await trelmont::fsx::write_atomic(path, std::move(text), 0644);
}

Task<std::optional<std::string>> read_locked_file(std::string path) {
  std::optional<trelmont::fsx::File> file;
  try {
    file.emplace(co_await trelmont::fsx::File::open(path, {.read = true}));
  } catch (const platform::OsError& e) {
    if (e.code() == ENOENT) co_return std::nullopt;
    throw;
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
