#include "trelmont/fsx/state_file.hpp"

#include <sys/stat.h>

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

}  // namespace

platform::Task<void> write_state_credential_file(std::string path, std::string bytes) {
  auto folder = co_await platform::run_blocking([&] { return state_folder_of(path); });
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
