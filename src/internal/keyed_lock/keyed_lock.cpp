#include "internal/keyed_lock/keyed_lock.hpp"

namespace internal::keyed_lock {

KeyedLocks::Guard::~Guard() {
  if (!owner_ || !entry_) return;
  entry_->permit.release();
  if (--entry_->users == 0) owner_->entries_.erase(key_);
}

platform::Task<KeyedLocks::Guard> KeyedLocks::lock(std::string key) {
  auto& slot = entries_[key];
  if (!slot) slot = std::make_shared<Entry>();
  auto entry = slot;
  ++entry->users;
  try {
    co_await entry->permit.acquire();
  } catch (...) {
    // Cancelled while waiting: give the place back without releasing a permit it never had.
    if (--entry->users == 0) entries_.erase(key);
    throw;
  }
  co_return Guard(this, std::move(key), std::move(entry));
}

}  // namespace internal::keyed_lock
