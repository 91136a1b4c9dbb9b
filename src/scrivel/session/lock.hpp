#pragma once
// One asynchronous mutex per session directory name: command intake, claims and lifecycle actions of one
// session run one after another, so a decision read from the journal still holds when it is acted on, and a
// command posted while the session is archived or deleted lands before the move or after it, never in
// between. Keyed by the safe session id, so two ids that share a directory share the mutex too.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async.hpp"

namespace scrivel {

class ScrivelSessionLocks {
  struct Entry {
    platform::Semaphore permit{1};
    std::size_t users = 0;
  };

 public:
  // Held while alive; releasing the last holder of an id forgets the id.
  class Guard {
   public:
    Guard(ScrivelSessionLocks* owner, std::string key, std::shared_ptr<Entry> entry)
        : owner_(owner), key_(std::move(key)), entry_(std::move(entry)) {}
    Guard(Guard&& other) noexcept
        : owner_(other.owner_), key_(std::move(other.key_)), entry_(std::move(other.entry_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    ScrivelSessionLocks* owner_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  // Waits until no other task holds the session's mutex. The locks must outlive every guard.
  platform::Task<Guard> lock(std::string session_id);
  // Ids with a holder or a waiter.
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

}  // namespace scrivel
