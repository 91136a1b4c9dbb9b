#pragma once
// A small bounded map that forgets the least recently used entry. Every get hit and every set stamps the
// entry with the next value of a use counter; eviction scans the entries in insertion order for the smallest
// stamp. The scan is linear in the capacity, which suits the small caches it serves. Values are held as
// given, so shared values (std::shared_ptr) are shared with callers rather than copied.

#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace internal::lru {

template <class V>
struct Entry {
  // The counter value of the entry's last use.
  std::int64_t last_use = 0;
  V value;
};

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class Cache {
 public:
  explicit Cache(std::int32_t capacity) : capacity_(capacity) {}

  // The value under `key`, or nothing. A hit counts as a use; a miss changes nothing.
  std::optional<V> get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    it->second->second.last_use = counter_++;
    return it->second->second.value;
  }

  // cache[key] = value. When the cache is full (even if `key` is present) the least recently used entry is
  // evicted first; then the entry for `key` is stored (replacing any) and counts as a use.
  void set(const K& key, V value) {
    if (static_cast<std::int64_t>(index_.size()) >= capacity_) evict();
    Entry<V> entry{counter_++, std::move(value)};
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(entry);
      return;
    }
    entries_.emplace_back(key, std::move(entry));
    index_.emplace(key, std::prev(entries_.end()));
  }

  // Removes the entry used least recently (the first in insertion order among equal stamps). Does nothing
  // when empty.
  void evict() {
    if (entries_.empty()) return;
    auto oldest = entries_.begin();
    for (auto it = std::next(entries_.begin()); it != entries_.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    index_.erase(oldest->first);
    entries_.erase(oldest);
  }

  // Whether `key` is held; not a use.
  bool contains(const K& key) const { return index_.count(key) != 0; }
  std::size_t size() const { return entries_.size(); }
  std::int32_t capacity() const { return capacity_; }

 private:
  using List = std::list<std::pair<K, Entry<V>>>;

  // A 64-bit counter, so that the order of uses stays exact however long the cache lives.
  std::int64_t counter_ = 0;
  List entries_;  // insertion order
  std::unordered_map<K, typename List::iterator, Hash, Eq> index_;
  std::int32_t capacity_;
};

// An empty cache holding at most `capacity` entries (a capacity of 0 or 1 keeps only the last value set).
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
Cache<K, V, Hash, Eq> cache(std::int32_t capacity) {
  return Cache<K, V, Hash, Eq>(capacity);
}

}  // namespace internal::lru
