/*
 * Opens barriers and stops sessions by changing shared state first, then waking the coroutines
 * that recheck it.
 */
#include "internal/broadcast/broadcast.hpp"

namespace internal::broadcast {

void Barrier::arrive() {
  ++arrived_;
  if (arrived_ >= target_) cond_.notify_all();
}

platform::Task<void> Barrier::wait() {
  while (arrived_ < target_) co_await cond_.wait();
}

void Session::stop() {
  state_->stopped = true;
  state_->log_cond->notify_all();
}

}  // namespace internal::broadcast
