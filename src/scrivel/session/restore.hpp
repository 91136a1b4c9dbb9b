#pragma once
// The session bindings of a daemon's suite across a restart: a session's book root is durable in its
// session.json (written when a command or tool call binds it), and a starting daemon remembers the root of
// every active session of its suite, so a request naming another book of the suite is refused after the
// restart as it was before it.

#include <string>

#include "platform/loop/async.hpp"
#include "scrivel/journal/records.hpp"

namespace scrivel {

// Remembers in `bindings` the book root of every active session whose session.json under the suite of
// `home` names one of this store's books. Unreadable entries are skipped; never raises.
platform::Task<void> restore_session_roots(BindingMap& bindings, std::string home);

}  // namespace scrivel
