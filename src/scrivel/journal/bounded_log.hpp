#pragma once
// A bounded in-process log of items of one type: a ring that keeps the newest `capacity` entries, each at an
// absolute index that only grows. `put` never waits; the oldest entry leaves when a new one arrives at
// capacity. A reader follows the log by its own index and learns when it has fallen behind the oldest entry
// kept (it has lost entries and must start over from a fresh snapshot), so a log that runs for weeks costs
// at most `capacity` entries however many readers it has.
//
// A `BoundedLog` is a handle: copies share one ring.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

template <class T>
class BoundedLog {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;

  // An empty log keeping at most `capacity` entries (at least one).
  BoundedLog() : BoundedLog(kDefaultCapacity) {}
  explicit BoundedLog(std::size_t capacity) : s_(std::make_shared<State>()) {
    s_->capacity = capacity == 0 ? 1 : capacity;
  }

  // Appends the item, drops the oldest entries beyond capacity and wakes every waiter.
  void put(T item) {
    s_->items.push_back(std::move(item));
    while (s_->items.size() > s_->capacity) {
      s_->items.pop_front();
      ++s_->first;
    }
    s_->cond->notify_all();
  }

  // The index of the oldest entry kept, and of the next entry to be put.
  std::uint64_t first() const { return s_->first; }
  std::uint64_t end() const { return s_->first + s_->items.size(); }
  std::size_t capacity() const { return s_->capacity; }

  // The entry at `index` when it is kept, else none (not put yet, or already dropped).
  std::optional<T> get(std::uint64_t index) const {
    if (index < s_->first || index >= end()) return std::nullopt;
    return s_->items[static_cast<std::size_t>(index - s_->first)];
  }

  // The entry at `index`, at once when it is kept, else after the put that makes it exist; none when the
  // index has left the ring (the reader fell behind). Raises only the cancellation of the calling task.
  platform::Task<std::optional<T>> read(std::uint64_t index) const {
    auto s = s_;
    while (index >= s->first + s->items.size()) co_await s->cond->wait();
    if (index < s->first) co_return std::nullopt;
    co_return s->items[static_cast<std::size_t>(index - s->first)];
  }

 private:
  struct State {
    std::size_t capacity = kDefaultCapacity;
    std::uint64_t first = 0;
    std::deque<T> items;
    std::shared_ptr<platform::CondVar> cond = std::make_shared<platform::CondVar>();
  };
  std::shared_ptr<State> s_;
};

// One step of a reader that writes a keep-alive when the log is quiet: the entry at its index, nothing
// within the wait (`item` empty), or `behind` when the index has left the ring.
template <class T>
struct LogStep {
  std::optional<T> item;
  bool behind = false;
};

// The entry at `cursor` within `wait_ms`. Raises only the cancellation of the calling task.
template <class T>
platform::Task<LogStep<T>> next_within(BoundedLog<T> log, std::uint64_t cursor, std::int64_t wait_ms) {
  if (cursor < log.first()) co_return LogStep<T>{std::nullopt, true};
  if (cursor < log.end()) co_return LogStep<T>{log.get(cursor), false};
  std::optional<std::optional<T>> read;
  try {
    read = co_await platform::with_timeout<std::optional<T>>(wait_ms,
                                                             [log, cursor]() { return log.read(cursor); });
  } catch (const platform::TimeoutError&) {
    read.reset();
  }
  if (!read) co_return LogStep<T>{};
  if (!*read) co_return LogStep<T>{std::nullopt, true};
  co_return LogStep<T>{std::move(*read), false};
}

}  // namespace scrivel
