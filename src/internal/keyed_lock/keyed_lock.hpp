#pragma once
// One asynchronous mutex per key: holders of one key run one after another, holders of other keys beside
// them. `lock` waits until no other holder of the key remains; the returned guard releases on destruction.
// Keys without holders or waiters take no memory: releasing the last holder (or a waiter cancelled before it
// got the mutex) forgets the key.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/loop/async.hpp"

namespace internal::keyed_lock {

class KeyedLocks {
  struct Entry {
    platform::Semaphore permit{1};
    std::size_t users = 0;
  };

 public:
  // Held while alive; a moved-from or default guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          key_(std::move(other.key_)),
          entry_(std::move(other.entry_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class KeyedLocks;
    Guard(KeyedLocks* owner, std::string key, std::shared_ptr<Entry> entry)
        : owner_(owner), key_(std::move(key)), entry_(std::move(entry)) {}

    KeyedLocks* owner_ = nullptr;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  // Waits until no other task holds the key's mutex. The locks must outlive every guard.
  platform::Task<Guard> lock(std::string key);
  // Keys with a holder or a waiter.
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

}  // namespace internal::keyed_lock
