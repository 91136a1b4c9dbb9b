#include "trelmont/fsx/state_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace trelmont::fsx {

std::optional<PrivateFolder> open_state_folder(const std::string& path, LooseFolder below) {
  const auto split = split_at_state_folder(path);
  if (!split) return std::nullopt;
  constexpr std::size_t kToProduct = 3;  // .ostrane, products, <product>
  if (split->names.size() <= kToProduct || split->names[1] != "products") return make_state_folders(path);
  std::string product = split->suite;
  for (std::size_t i = 0; i < kToProduct; ++i) product = pathx::join(product, split->names[i]);
  auto folder = make_state_folders(product);
  if (!folder) return std::nullopt;
  const bool home = is_home_suite(split->suite);
  const PrivateFolderOptions options{.create = true,
                                     .loose = home ? below : LooseFolder::Keep,
                                     .mode = home ? 0700U : 0755U,
                                     .own_records = home};
  for (std::size_t i = kToProduct; i < split->names.size(); ++i)
    folder = folder->child(split->names[i], options);
  return folder;
}

namespace {

// The checked folder that holds `path`, when `path` lies in a state folder.
std::optional<PrivateFolder> state_folder_of(const std::string& path) {
  const std::string dir = pathx::dirname(path);
  if (dir == path || !split_at_state_folder(dir)) return std::nullopt;
  return open_state_folder(dir);
}

// A credential's folder in the home's state folder is the user's private one: one that is there with
// another mode (0755, as `mkdir -p` left it) is set back to 0700 through its checked descriptor, so the
// credential's name and what sits beside it are the user's alone. Only the user's own folder is changed
// (the walk refused any other); a project's folders keep their mode.
void narrow_home_folder(const std::string& path, const PrivateFolder& folder) {
  const auto split = split_at_state_folder(path);
  if (!split || !is_home_suite(split->suite)) return;
  struct stat st{};
  if (::fstat(folder.fd(), &st) != 0) throw platform::OsError(errno, "stat", folder.path());
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == 0700) return;
  if (::fchmod(folder.fd(), 0700) != 0) throw platform::OsError(errno, "chmod", folder.path());
}

}  // namespace

platform::Task<void> write_state_credential_file(std::string path, std::string bytes) {
  auto folder = co_await platform::run_blocking([&] {
    auto found = state_folder_of(path);
    if (found) narrow_home_folder(path, *found);
    return found;
  });
  if (!folder) {
    co_await write_credential_file(std::move(path), std::move(bytes));
    co_return;
  }
  co_await platform::run_blocking_void(
      [&] { replace_at(folder->fd(), std::string(pathx::basename(path)), bytes, 0600, path); });
}

void make_home_aware_directory_blocking(const std::string& path) {
  struct stat st{};
  const bool there = ::stat(sys::c_path(path, "mkdir"), &st) == 0;
  if (there && S_ISDIR(st.st_mode)) return;
  const auto split = split_at_state_folder(path);
  // Something else where the folder belongs is met as make_directory meets it.
  if (!there && split && is_home_suite(split->suite)) {
    (void)open_state_folder(path);
    return;
  }
  make_directory_blocking(path, true, true);
}

platform::Task<void> make_home_aware_directory(std::string path) {
  co_await platform::run_blocking_void([&] { make_home_aware_directory_blocking(path); });
}

}  // namespace trelmont::fsx
