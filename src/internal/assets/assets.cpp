#include "internal/assets/assets.hpp"

#include <exception>
#include <optional>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace internal::assets {

namespace fsx = trelmont::fsx;
namespace pathx = trelmont::pathx;
using platform::Task;

namespace {

Task<std::string> read_marker(std::string path) {
  try {
    // The marker sits among the skills: read as one (without blocking, a regular file within the bound), in
    // the home's skills by the door (a marker another user may write is refused, and the assets installed
    // again).
    co_return fsx::as_text(co_await fsx::read_product_file(std::move(path), fsx::bounds::kSkillFileBytes));
  } catch (const std::exception&) {
    co_return std::string();
  }
}

// Runs `op`; on failure returns the error's text, else nothing.
template <class Op>
Task<std::optional<std::string>> attempt(Op op) {
  if (auto failure = co_await platform::failure_of(op())) co_return platform::error_text(failure);
  co_return std::nullopt;
}

// Installers of one target wait for each other (tasks of this process and other processes alike) through a
// lock file beside it: without it a second installer that read no marker yet would remove the files the
// first one just wrote, while the first one's caller already reads them. Nothing is held when the lock
// cannot be had (the parent cannot be created, say); the installation then reports its own failure.
constexpr std::int64_t kInstallLockWaitMs = 60'000;

Task<std::optional<fsx::LockedFile>> lock_installation(std::string target) {
  std::optional<fsx::LockedFile> locked;
  (void)co_await platform::failure_of([&]() -> Task<void> {
    co_await fsx::make_home_aware_directory(pathx::dirname(target));
    locked.emplace(co_await fsx::LockedFile::acquire(target + ".lock", {.wait_ms = kInstallLockWaitMs}));
  });
  co_return locked;
}

}  // namespace

Task<void> install_assets(std::string target, std::vector<Asset> assets, std::string fingerprint,
                          std::string marker_name, pino::Logger logger) {
  if (assets.empty()) co_return;
  const std::string marker = pathx::join(target, marker_name);
  const std::string marked = co_await read_marker(marker);
  const bool present = co_await fsx::exists(target);
  if (present && platform::utf::trim_blanks(marked) == fingerprint) co_return;

  // Decided again under the lock: another installer may have finished meanwhile.
  const std::optional<fsx::LockedFile> lock = co_await lock_installation(target);
  const bool present_now = co_await fsx::exists(target);
  if (lock && present_now && platform::utf::trim_blanks(co_await read_marker(marker)) == fingerprint)
    co_return;
  if (present_now) {
    if (auto failure = co_await attempt([&] { return fsx::remove_tree(target); }))
      co_await logger.warn("Failed to remove assets directory '" + target + "': " + *failure);
  }
  if (auto failure = co_await attempt([&] { return fsx::make_home_aware_directory(target); })) {
    co_await logger.warn("Failed to create assets directory '" + target + "': " + *failure);
    co_return;
  }

  bool complete = true;
  for (const Asset& asset : assets) {
    if (asset.path.empty()) continue;
    const std::string file = pathx::join(target, asset.path);
    const std::string dir = pathx::dirname(file);
    if (auto failure = co_await attempt([&] { return fsx::make_home_aware_directory(dir); })) {
      co_await logger.warn("Failed to create asset directory '" + dir + "': " + *failure);
      complete = false;
      continue;
    }
    if (auto failure = co_await attempt(
            [&] { return fsx::write_bytes_to_file(file, std::string(asset.content), 0644); })) {
      co_await logger.warn("Failed to write asset '" + file + "': " + *failure);
      complete = false;
    }
  }
  if (!complete) co_return;
  if (auto failure =
          co_await attempt([&] { return fsx::write_bytes_to_file(marker, fingerprint + "\n", 0644); }))
    co_await logger.warn("Failed to write assets marker '" + marker + "': " + *failure);
}

}  // namespace internal::assets
