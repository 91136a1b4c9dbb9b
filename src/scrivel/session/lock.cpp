#include "scrivel/session/lock.hpp"

#include "scrivel/journal/journal.hpp"

namespace scrivel {

ScrivelSessionLocks::Guard::~Guard() {
  if (!entry_) return;
  entry_->permit.release();
  if (--entry_->users == 0) owner_->entries_.erase(key_);
}

platform::Task<ScrivelSessionLocks::Guard> ScrivelSessionLocks::lock(std::string session_id) {
  auto key = safe_session_id(session_id);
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

}  // namespace scrivel
