#pragma once
// The in-process fan-out channel: an append-only log of items of one type with a condition variable. `put`
// never waits and never fails; every consumer follows the log by its own index, and an item is stored once
// whatever the number of consumers. Nothing ever removes an item.
//
// Consumers: `read` (the item at an index, waiting until it exists), `listen_forever` (follows the log in the
// caller's task), registered readers (`add_listener`), which `flush` brings up to date in the caller's task
// and `spawn_in` runs as one task each inside a task group, with a final `flush` as the group's deferred
// clean-up.
//
// A `Broadcast` is a handle: copies share one log. Callbacks receive a reference to the stored item, which
// stays valid for the life of the log (later puts never move stored items). A run of items whose container
// shares them with its copies (a conversation's events) can be lent to the log whole (`put_shared`): the log
// keeps such a copy and reads the items there, so putting a long history copies none of it.

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "platform/loop/async.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::broadcast {

// A one-shot start barrier: open once `arrive` has been called `target` times (at once for a target of 0).
class Barrier {
 public:
  explicit Barrier(std::int32_t target) : target_(target) {}
  void arrive();
  // Returns as soon as the barrier is open; raises only the cancellation of the calling task.
  platform::Task<void> wait();
  std::int32_t arrived() const { return arrived_; }
  std::int32_t target() const { return target_; }
  bool is_open() const { return arrived_ >= target_; }

 private:
  std::int32_t arrived_ = 0;
  std::int32_t target_;
  platform::CondVar cond_;
};

// The handle of one run of a log's registered readers (see Broadcast::spawn_in). Copies share the session.
class Session {
 public:
  struct State {
    bool stopped = false;
    std::shared_ptr<platform::CondVar> log_cond;
  };

  explicit Session(std::shared_ptr<platform::CondVar> log_cond)
      : state_(std::make_shared<State>(State{false, std::move(log_cond)})) {}

  // Ends the session: a reader task waiting on the log ends at once; one inside a callback lets that callback
  // finish, records the item as delivered and ends. What a reader has not been given is left to the final
  // flush, so no item reaches a reader twice. Wakes every waiter of the log. Never waits; calling it again
  // only repeats the wake-up.
  void stop();
  bool stopped() const { return state_->stopped; }
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
class Broadcast {
 public:
  using Callback = std::function<platform::Task<void>(const T&)>;

  // An empty log: no items, no readers.
  Broadcast() : s_(std::make_shared<State>()) {}

  // Appends the item and wakes every waiter.
  void put(T item) {
    s_->items.push_back(std::move(item));
    s_->cond->notify_all();
  }

  // Appends the items in order and wakes every waiter once.
  template <class It>
  void put_all(It first, It last) {
    for (; first != last; ++first) s_->items.push_back(*first);
    s_->cond->notify_all();
  }

  // Appends the items of `range` (a random-access container of T) in order, without copying them: the log
  // keeps `range` and reads them from it, so it must be a copy that nothing changes afterwards (a container
  // whose copies share their items makes this cheap). Wakes every waiter once.
  template <class Range>
  void put_shared(Range range) {
    if (range.size() == 0) return;
    auto kept = std::make_shared<const Range>(std::move(range));
    s_->items.lend(kept->size(), [kept](std::size_t k) -> const T& { return (*kept)[k]; });
    s_->cond->notify_all();
  }

  std::size_t size() const { return s_->items.size(); }
  const T& operator[](std::size_t index) const { return s_->items[index]; }

  // The item at `index`, at once when it exists, else after the put that makes it exist. A negative index
  // never exists. Raises only the cancellation of the calling task.
  platform::Task<T> read(std::int32_t index) const {
    auto s = s_;
    while (!s->has(index)) co_await s->cond->wait();
    co_return s->items[static_cast<std::size_t>(index)];
  }

  // Registers a reader starting at index 0 (`from_start`) or at the current end.
  void add_listener(Callback callback, bool from_start) {
    auto position = from_start ? 0 : static_cast<std::int32_t>(s_->items.size());
    s_->listeners.push_back(std::make_shared<Reader>(Reader{position, std::move(callback)}));
  }
  // Registers a reader starting at index 0 that is never given the `count` items from index `first` on (a
  // resumed history its callback would only pass over): they cost it nothing.
  void add_listener_skipping(Callback callback, std::int32_t first, std::int32_t count) {
    s_->listeners.push_back(std::make_shared<Reader>(Reader{0, std::move(callback), first, first + count}));
  }
  std::size_t listener_count() const { return s_->listeners.size(); }
  // The index of the next item the reader registered `k`-th (from 0) is to receive.
  std::int32_t position(std::size_t k) const { return s_->listeners[k]->position; }

  // Follows the log in the calling task from index 0 or from the current end, one item at a time, without
  // end. Raises the callback's error (the position is not advanced) or the cancellation of the task.
  platform::Task<void> listen_forever(Callback callback, bool from_start) const {
    auto s = s_;
    auto position = from_start ? 0 : static_cast<std::int32_t>(s->items.size());
    for (;;) {
      while (!s->has(position)) co_await s->cond->wait();
      co_await callback(s->items[static_cast<std::size_t>(position)]);
      ++position;
    }
  }

  // Brings every reader registered when it starts up to date, in registration order. A failing callback
  // leaves its reader at the failed item and the flush goes on with the next reader; afterwards the first
  // error is raised. Items put meanwhile reach the reader being served and those after it.
  platform::Task<void> flush() { return flush_state(s_); }

  // Runs every registered reader as a task of its own inside `group` and returns once each has started. The
  // group waits for the session and ignores its failure; when the group ends, a deferred flush delivers what
  // the readers have not received. The readers registered now are the session's; later ones are served by
  // the final flush. Raises only the cancellation of the calling task.
  platform::Task<Session> spawn_in(platform::TaskGroup& group) {
    auto s = s_;
    Session session(s->cond);
    auto barrier = std::make_shared<Barrier>(static_cast<std::int32_t>(s->listeners.size()));
    group.defer([s]() { return flush_state(s); });
    group.spawn_ignoring_failure(session_task(s, session.state(), barrier));
    co_await barrier->wait();
    co_return session;
  }

 private:
  struct Reader {
    std::int32_t position = 0;
    Callback callback;
    // The items [skip_from, skip_to) are passed over.
    std::int32_t skip_from = 0;
    std::int32_t skip_to = 0;

    // The position, moved past the items passed over when it reached them.
    std::int32_t next() {
      if (position >= skip_from && position < skip_to) position = skip_to;
      return position;
    }
  };
  // The log's items: those put one at a time, kept here, and the runs lent whole, read where they are.
  class Items {
   public:
    std::size_t size() const { return size_; }
    void push_back(T item) {
      if (pieces_.empty() || pieces_.back().lent) pieces_.push_back(Piece{size_, 0, false, own_.size(), {}});
      own_.push_back(std::move(item));
      ++pieces_.back().count;
      ++size_;
    }
    void lend(std::size_t count, std::function<const T&(std::size_t)> at) {
      pieces_.push_back(Piece{size_, count, true, 0, std::move(at)});
      size_ += count;
    }
    const T& operator[](std::size_t index) const {
      // The last piece whose first item is at or before `index` (a log has a handful of pieces).
      auto it = pieces_.end();
      do --it;
      while (it->first > index);
      const std::size_t k = index - it->first;
      return it->lent ? it->at(k) : own_[it->own_first + k];
    }

   private:
    struct Piece {
      std::size_t first;
      std::size_t count;
      bool lent;
      std::size_t own_first;  // where a piece not lent starts in `own_`
      std::function<const T&(std::size_t)> at;
    };
    std::deque<T> own_;
    std::vector<Piece> pieces_;
    std::size_t size_ = 0;
  };

  struct State {
    Items items;
    std::shared_ptr<platform::CondVar> cond = std::make_shared<platform::CondVar>();
    std::vector<std::shared_ptr<Reader>> listeners;

    bool has(std::int32_t index) const {
      return index >= 0 && static_cast<std::size_t>(index) < items.size();
    }
  };

  static platform::Task<void> flush_state(std::shared_ptr<State> s) {
    const std::size_t count = s->listeners.size();
    std::exception_ptr first_error;
    for (std::size_t k = 0; k < count; ++k) {
      auto reader = s->listeners[k];
      while (s->has(reader->next())) {
        if (auto error = co_await platform::failure_of([&]() -> platform::Task<void> {
              co_await reader->callback(s->items[static_cast<std::size_t>(reader->position)]);
            })) {
          if (!first_error) first_error = error;
          break;
        }
        ++reader->position;
      }
    }
    if (first_error) std::rethrow_exception(first_error);
  }

  static platform::Task<void> session_task(std::shared_ptr<State> s, std::shared_ptr<Session::State> session,
                                           std::shared_ptr<Barrier> barrier) {
    platform::TaskGroup readers;
    for (const auto& reader : std::vector<std::shared_ptr<Reader>>(s->listeners))
      readers.spawn_ignoring_failure(reader_task(s, reader, session, barrier));
    co_await readers.wait();
  }

  static platform::Task<void> reader_task(std::shared_ptr<State> s, std::shared_ptr<Reader> reader,
                                          std::shared_ptr<Session::State> session,
                                          std::shared_ptr<Barrier> barrier) {
    barrier->arrive();
    for (;;) {
      const std::int32_t i = reader->next();
      if (s->has(i)) {
        co_await reader->callback(s->items[static_cast<std::size_t>(i)]);
        reader->position = i + 1;
        if (session->stopped) co_return;
        continue;
      }
      if (session->stopped) co_return;
      co_await s->cond->wait();
      if (session->stopped) co_return;
    }
  }

  std::shared_ptr<State> s_;
};

}  // namespace internal::broadcast
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
