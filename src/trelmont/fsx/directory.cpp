#include "trelmont/fsx/directory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace trelmont::fsx {

using platform::OsError;

dirent* next_entry(DIR* dir, const std::string& path) {
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) throw OsError(errno, "readdir", path);
      return nullptr;
    }
    std::string_view raw = ent->d_name;
    if (raw != "." && raw != "..") return ent;
  }
}

std::vector<DirectoryEntry> read_entries(DIR* dir, const std::string& shown) {
  std::vector<DirectoryEntry> entries;
  while (dirent* ent = next_entry(dir, shown)) {
    // The kind is read by the entry's own bytes relative to the open directory, so a name that is not UTF-8
    // (and so is listed with U+FFFD) still has its kind read from the entry itself.
    std::string name = platform::utf::decode_lossy(ent->d_name);
    struct stat st{};
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      throw OsError(e, "lstat", pathx::join(shown, name));
    }
    std::string entry_path = pathx::join(shown, name);
    entries.push_back(DirectoryEntry{std::move(entry_path), std::move(name), kind_of_mode(st.st_mode)});
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace trelmont::fsx
