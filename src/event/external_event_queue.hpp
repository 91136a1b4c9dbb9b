#pragma once
// The agent's inbox: other tasks send user messages and cancellations without waiting; the agent's turn
// drains them between its steps. Shared by reference and never closed.

#include <memory>
#include <vector>

#include "event/event.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/uuid/generator.hpp"

namespace event {

class ExternalEventQueue {
 public:
  // An empty inbox with its own ChaCha8 id source seeded from the operating system's entropy. Raises
  // trelmont::rand::EntropyError when no entropy can be read.
  ExternalEventQueue();
  // An inbox drawing ids from `source` and times from `clock` (which must outlive the inbox).
  ExternalEventQueue(std::shared_ptr<trelmont::uuid::Source> source,
                     const trelmont::clock::Clock& clock = trelmont::clock::epoch);
  ExternalEventQueue(const ExternalEventQueue&) = delete;
  ExternalEventQueue& operator=(const ExternalEventQueue&) = delete;

  // Wraps `desc` into a new event (a fresh version-4 id, the current time) and queues it. Never waits or
  // fails.
  void send(EventDesc desc);
  // Takes the waiting user messages and cancellations, in arrival order, without waiting. Another kind
  // ends the take: it is dropped and the events behind it stay for the next call.
  std::vector<Event> poll();
  std::size_t size() const { return queue_.size(); }

 private:
  trelmont::uuid::Generator ids_;
  const trelmont::clock::Clock* clock_;
  platform::Queue<Event> queue_;
};

}  // namespace event
