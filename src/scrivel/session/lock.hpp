#pragma once
// One asynchronous mutex per session directory name: command intake, claims and lifecycle actions of one
// session run one after another, so a decision read from the journal still holds when it is acted on, and a
// command posted while the session is archived or deleted lands before the move or after it, never in
// between. Keyed by the safe session id, so two ids that share a directory share the mutex too.

#include <cstddef>
#include <string_view>

#include "internal/keyed_lock/keyed_lock.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

class ScrivelSessionLocks {
 public:
  // Held while alive; releasing the last holder of an id forgets the id.
  using Guard = internal::keyed_lock::KeyedLocks::Guard;

  // Waits until no other task holds the session's mutex. The locks must outlive every guard.
  platform::Task<Guard> lock(std::string_view session_id);
  // Ids with a holder or a waiter.
  std::size_t size() const { return locks_.size(); }

 private:
  internal::keyed_lock::KeyedLocks locks_;
};

}  // namespace scrivel
