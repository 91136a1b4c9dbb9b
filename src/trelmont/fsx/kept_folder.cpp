/*
 * Holds one checked folder behind a mutex, and looks under the lock whether it is still current
 * before handing it out. A stale or not yet opened folder is replaced by a walk in get, while kept
 * reports none.
 */
#include "trelmont/fsx/kept_folder.hpp"

#include <mutex>

namespace trelmont::fsx {

// Held by pointer because a mutex cannot move and KeptFolder can.
struct KeptFolder::State {
  mutable std::mutex mutex;
  PrivateFolder folder;
};

KeptFolder::KeptFolder(const std::string& dir, std::size_t private_folders, PrivateFolderOptions options)
    : KeptFolder(dir, [dir, private_folders, options] {
        return PrivateFolder::open_tail(dir, private_folders, options);
      }) {}

KeptFolder::KeptFolder(std::string dir, Walk walk)
    : dir_(std::move(dir)), walk_(std::move(walk)), state_(std::make_unique<State>()) {}

KeptFolder::~KeptFolder() = default;
KeptFolder::KeptFolder(KeptFolder&&) noexcept = default;
KeptFolder& KeptFolder::operator=(KeptFolder&&) noexcept = default;

PrivateFolder KeptFolder::get() {
  std::lock_guard guard(state_->mutex);
  // The walk runs under the lock, so other callers wait for it. If it throws, the held folder is
  // unchanged.
  if (!state_->folder.current()) state_->folder = walk_();
  return state_->folder;
}

std::optional<PrivateFolder> KeptFolder::kept() const {
  std::lock_guard guard(state_->mutex);
  if (!state_->folder.current()) return std::nullopt;
  return state_->folder;
}

void KeptFolder::keep(PrivateFolder folder) {
  std::lock_guard guard(state_->mutex);
  state_->folder = std::move(folder);
}

}  // namespace trelmont::fsx
