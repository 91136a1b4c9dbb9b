/*
 * Locks by safe directory name, so a/b and a:b wait for each other.
 */
#include "scrivel/session/lock.hpp"

#include "scrivel/journal/journal.hpp"

namespace scrivel {

platform::Task<ScrivelSessionLocks::Guard> ScrivelSessionLocks::lock(std::string_view session_id) {
  return locks_.lock(safe_session_id(session_id));
}

}  // namespace scrivel
