#include "scrivel/tools/book_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace fsx = trelmont::fsx;

namespace {

constexpr std::size_t kBlockBytes = std::size_t{64} * 1024;

std::string beneath_name(const std::string& relative) { return relative == "." ? std::string() : relative; }

fsx::Beneath open_book(const std::string& book_root) {
  return fsx::Beneath(trelmont::pathx::normalize(book_root));
}

}  // namespace

platform::Task<BookFilePrefix> read_book_prefix(std::string book_root, std::string relative,
                                                std::uint64_t keep_bytes) {
  co_return co_await platform::run_blocking([&] {
    fsx::Beneath beneath = open_book(book_root);
    std::string name = beneath_name(relative);
    std::string path = beneath.full(name);
    fsx::File file = beneath.open_regular(name, UINT64_MAX);
    BookFilePrefix out;
    // The read stops at the bound (one byte past it tells whether more follows), so a huge or sparse file
    // costs what is kept, never its whole length.
    std::string block(kBlockBytes, '\0');
    std::uint64_t bound = keep_bytes == UINT64_MAX ? keep_bytes : keep_bytes + 1;
    std::uint64_t seen = 0;
    while (seen < bound) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bound - seen));
      ssize_t n = ::read(file.fd(), block.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw platform::OsError(errno, "read", path);
      }
      if (n == 0) break;
      seen += static_cast<std::uint64_t>(n);
      std::string_view data(block.data(), static_cast<std::size_t>(n));
      std::size_t room = keep_bytes > out.text.size() ? keep_bytes - out.text.size() : 0;
      std::size_t taken = std::min(room, data.size());
      out.text.append(data.substr(0, taken));
      if (taken < data.size()) out.cut = true;
    }
    out.utf16_length = platform::utf::utf16_length(out.text);
    return out;
  });
}

platform::Task<std::optional<std::string>> read_book_file(std::string book_root, std::string relative) {
  co_return co_await platform::run_blocking([&]() -> std::optional<std::string> {
    fsx::Beneath beneath = open_book(book_root);
    std::string name = beneath_name(relative);
    try {
      return beneath.read_regular(name, kBookFileMaxBytes);
    } catch (const platform::OsError& e) {
      if (e.code() == ENOENT) return std::nullopt;
      throw;
    }
  });
}

platform::Task<void> write_book_file(std::string book_root, std::string relative, std::string bytes,
                                     bool create_parents) {
  co_await platform::run_blocking_void([&] {
    open_book(book_root).write_file(beneath_name(relative), bytes, 0644, {.create_parents = create_parents});
  });
}

platform::Task<void> replace_book_file(std::string book_root, std::string relative, std::string bytes) {
  co_await platform::run_blocking_void(
      [&] { open_book(book_root).replace_file(beneath_name(relative), bytes, 0644, true); });
}

platform::Task<bool> remove_book_file(std::string book_root, std::string relative) {
  co_return co_await platform::run_blocking([&] {
    fsx::Beneath beneath = open_book(book_root);
    try {
      beneath.remove(beneath_name(relative));
    } catch (const platform::OsError& e) {
      if (e.code() == ENOENT) return false;
      throw;
    }
    return true;
  });
}

platform::Task<bool> book_file_exists(std::string book_root, std::string relative) {
  co_return co_await platform::run_blocking(
      [&] { return open_book(book_root).exists(beneath_name(relative)); });
}

platform::Task<bool> book_path_leads_outside(std::string book_root, std::string relative) {
  co_return co_await platform::run_blocking(
      [&] { return open_book(book_root).leads_outside(beneath_name(relative)); });
}

}  // namespace scrivel
