#pragma once
// Events in order (a conversation's), held in blocks that copies share: a copy of the list (the snapshot a
// save writes from, the copy the store hands the next turn's agent) copies one pointer per block, not the
// events, so it does not grow with the chat's history. A block is copied before it is changed when another
// list shares it (an append copies at most the last block), so a list never sees another's changes.
//
// Shared blocks are only read, from any thread; a list is changed only by its owner.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "event/event.hpp"

namespace event {

class EventList {
  static constexpr std::size_t kShift = 9;
  static constexpr std::size_t kBlock = std::size_t{1} << kShift;  // events per block
  static constexpr std::size_t kMask = kBlock - 1;
  using Block = std::vector<event::Event>;

  template <class List, class Value>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = event::Event;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iter() = default;
    Iter(List* list, std::size_t index) : list_(list), index_(index) {}
    // A mutable iterator converts to a constant one.
    operator Iter<const EventList, const event::Event>() const { return {list_, index_}; }

    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    reference operator[](difference_type n) const { return (*list_)[index_ + n]; }
    Iter& operator++() { return ++index_, *this; }
    Iter operator++(int) { return {list_, index_++}; }
    Iter& operator--() { return --index_, *this; }
    Iter operator--(int) { return {list_, index_--}; }
    Iter& operator+=(difference_type n) { return index_ += n, *this; }
    Iter& operator-=(difference_type n) { return index_ -= n, *this; }
    friend Iter operator+(Iter it, difference_type n) { return it += n; }
    friend Iter operator+(difference_type n, Iter it) { return it += n; }
    friend Iter operator-(Iter it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.index_ <=> b.index_; }
    std::size_t index() const { return index_; }

   private:
    List* list_ = nullptr;
    std::size_t index_ = 0;
  };

 public:
  using value_type = event::Event;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = event::Event&;
  using const_reference = const event::Event&;
  using iterator = Iter<EventList, event::Event>;
  using const_iterator = Iter<const EventList, const event::Event>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  // A list made anew gets a stamp of its own; a copy keeps its original's.
  EventList() { restamp(); }
  EventList(std::initializer_list<event::Event> events) {
    restamp();
    for (const auto& e : events) push_back(e);
  }
  template <class It>
  EventList(It first, It last) {
    restamp();
    for (; first != last; ++first) push_back(*first);
  }
  EventList(const EventList&) = default;
  EventList(EventList&&) noexcept = default;
  EventList& operator=(const EventList&) = default;
  EventList& operator=(EventList&&) noexcept = default;
  ~EventList() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const event::Event& operator[](std::size_t i) const { return (*blocks_[i >> kShift])[i & kMask]; }
  // The event to change: its block is first made this list's own.
  event::Event& operator[](std::size_t i) {
    restamp();
    return (*own(i >> kShift))[i & kMask];
  }
  const event::Event& back() const { return (*this)[size_ - 1]; }
  const event::Event& front() const { return (*this)[0]; }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }

  void push_back(event::Event e) {
    // A block grows as a vector does, to kBlock at most (a power of two).
    if ((size_ & kMask) == 0) blocks_.push_back(std::make_shared<Block>());
    own(blocks_.size() - 1)->push_back(std::move(e));
    ++size_;
  }
  void reserve(std::size_t count) { blocks_.reserve((count + kMask) >> kShift); }
  void clear() {
    blocks_.clear();
    size_ = 0;
    restamp();
  }
  // The edits of the middle rebuild the list (they are rare: a list grows at its end).
  iterator insert(const_iterator at, event::Event e) {
    const std::size_t index = at.index();
    std::vector<event::Event> all = to_vector();
    all.insert(all.begin() + static_cast<difference_type>(index), std::move(e));
    assign(std::move(all));
    return {this, index};
  }
  iterator erase(const_iterator at) { return erase(at, at + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const std::size_t index = first.index();
    std::vector<event::Event> all = to_vector();
    all.erase(all.begin() + static_cast<difference_type>(index),
              all.begin() + static_cast<difference_type>(last.index()));
    assign(std::move(all));
    return {this, index};
  }
  // Removes the events `pred` holds true for; gives how many.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    std::vector<event::Event> all = to_vector();
    const std::size_t removed = std::erase_if(all, pred);
    if (removed != 0) assign(std::move(all));
    return removed;
  }

  std::vector<event::Event> to_vector() const { return {begin(), end()}; }

  // Changes whenever the list is changed other than by an append (an event handed out to change, an edit of
  // the middle, a clear), and is copied with the list; two lists made apart never have the same (even with
  // the same events read twice from a file). What was learnt of a list's first events still holds while its
  // stamp is the same and those events are still there.
  std::uint64_t stamp() const { return stamp_; }

  // Whether the event at `i` sits in a block this list shares with `other` at the same place: then the two
  // hold the same event objects there (a shared block is never changed).
  bool shares_block_at(const EventList& other, std::size_t i) const {
    const std::size_t b = i >> kShift;
    return b < blocks_.size() && b < other.blocks_.size() && blocks_[b] == other.blocks_[b];
  }

  // The index after the last event of the block that holds the event at `i`.
  static std::size_t block_end(std::size_t i) { return (i | kMask) + 1; }

  friend bool operator==(const EventList& a, const EventList& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  // Block `b`, copied first when another list shares it.
  Block* own(std::size_t b) {
    std::shared_ptr<Block>& block = blocks_[b];
    if (block.use_count() != 1) {
      auto copy = std::make_shared<Block>();
      copy->reserve(block->capacity());
      copy->insert(copy->end(), block->begin(), block->end());
      block = std::move(copy);
    } else {
      // What the lists that shared the block did with it happened before they let it go.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return block.get();
  }
  void restamp() {
    static std::atomic<std::uint64_t> next{0};
    stamp_ = next.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  void assign(std::vector<event::Event> all) {
    clear();
    for (auto& e : all) push_back(std::move(e));
  }

  std::vector<std::shared_ptr<Block>> blocks_;
  std::size_t size_ = 0;
  std::uint64_t stamp_ = 0;
};

}  // namespace event
