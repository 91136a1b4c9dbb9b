#pragma once
// The map kind of every table of the job store: text keys, iterated in the order in which each key was first
// stored; storing under a present key replaces the value in place (the entry keeps its position).
//
//   OrderedMap<JobRun> runs;
//   runs.set(run.id, run);           // append, or replace in place
//   if (const JobRun* r = runs.find(id)) ...
//   for (const auto& [key, run] : runs) ...   // first-insertion order

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace job {

// Hashes text keys of any string type, so lookups by std::string_view allocate nothing.
struct TextKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  // Appends a new key, or replaces the value of a present key in place.
  void set(std::string key, V value) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted)
      entries_.emplace_back(std::move(key), std::move(value));
    else
      entries_[it->second].second = std::move(value);
  }

  const V* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  V* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  // The entry's place in map order, or none.
  std::optional<std::size_t> position_of(std::string_view key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  const Entry& entry_at(std::size_t position) const { return entries_[position]; }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Removes one key; the entries after it move up one place.
  bool erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    std::size_t position = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    for (std::size_t i = position; i < entries_.size(); ++i) index_[entries_[i].first] = i;
    return true;
  }

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }
  // The values in map order (a copy: later changes of the map do not reach it).
  std::vector<V> values() const {
    std::vector<V> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.second);
    return out;
  }

  void reserve(std::size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, TextKeyHash, std::equal_to<>> index_;
};

// Empties a map in place: the list of its keys is taken first, then each key is removed (latest first, so
// each removal is cheap). Holders of the map see the same, now empty, object.
template <class V>
void clear_map(OrderedMap<V>& map) {
  std::vector<std::string> keys = map.keys();
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) map.erase(*it);
}

}  // namespace job
