/*
 * Stamps each sent description with the clock's time and a fresh id, queues it, and hands the
 * waiting events back in one batch when polled.
 */
#include "event/external_event_queue.hpp"

#include "trelmont/rand/rand.hpp"

namespace event {

// Passes no clock, so the other constructor's default, trelmont::clock::epoch, supplies the times.
ExternalEventQueue::ExternalEventQueue()
    : ExternalEventQueue(std::make_shared<trelmont::uuid::ChaCha8Source>(trelmont::rand::chacha8())) {}

ExternalEventQueue::ExternalEventQueue(std::shared_ptr<trelmont::uuid::Source> source,
                                       const trelmont::clock::Clock& clock)
    : ids_(std::move(source)), clock_(&clock) {}

void ExternalEventQueue::send(EventDesc desc) {
  auto created = clock_->now();
  auto id = ids_.v4();
  queue_.push(Event(id, created, std::move(desc)));
}

std::vector<Event> ExternalEventQueue::poll() {
  std::vector<Event> out;
  while (auto next = queue_.try_pop()) {
    if (!next->is_incoming()) break;
    out.push_back(std::move(*next));
  }
  return out;
}

}  // namespace event
