#include "gateway/server/core/events.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "trelmont/clock/clock.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace gateway::server {

std::int32_t wrapping_age(std::int32_t now, std::int32_t then) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(then));
}

namespace {

// The wall clock's milliseconds and 24 random bits, in hex: two logs started apart (a gateway and the one
// after its restart) have different stamps, even within one millisecond.
std::string new_start_stamp() {
  std::random_device random;
  const auto ms = static_cast<std::uint64_t>(trelmont::clock::epoch.now());
  const auto bits = static_cast<std::uint64_t>(random()) & 0xFFFFFFU;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%llx%06llx", static_cast<unsigned long long>(ms),
                              static_cast<unsigned long long>(bits));
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace

AgentEventLog::AgentEventLog(std::size_t capacity, std::size_t max_bytes)
    : AgentEventLog(capacity, max_bytes, new_start_stamp()) {}

AgentEventLog::AgentEventLog(std::size_t capacity, std::size_t max_bytes, std::string start)
    : s_(std::make_shared<State>()) {
  s_->capacity = capacity == 0 ? 1 : capacity;
  s_->max_bytes = max_bytes == 0 ? 1 : max_bytes;
  s_->start = std::move(start);
}

std::string AgentEventLog::id_of(std::uint64_t position) const {
  return s_->start + "-" + std::to_string(position);
}

std::uint64_t AgentEventLog::resume_position(const std::optional<std::string>& last_event_id) const {
  if (!last_event_id || last_event_id->empty()) return end();
  std::string_view id = *last_event_id;
  const std::string& start = s_->start;
  if (id.size() <= start.size() + 1 || !id.starts_with(start) || id[start.size()] != '-') return first();
  id.remove_prefix(start.size() + 1);
  std::uint64_t position = 0;
  const auto [rest, error] = std::from_chars(id.data(), id.data() + id.size(), position);
  if (error != std::errc() || rest != id.data() + id.size()) return first();
  // An id past the last entry given was not this log's: what the log holds is sent again.
  if (position >= end()) return first();
  return position + 1;
}

std::size_t AgentEventLog::size_of(const protocol::AgentEventPayload& item) {
  std::size_t n = item.run_id.size() + item.kind.size();
  if (item.delta) n += item.delta->size();
  if (item.content) n += item.content->size();
  if (item.usage) n += platform::json::write(*item.usage).size();
  return n;
}

void AgentEventLog::put(protocol::AgentEventPayload item) {
  Entry entry;
  entry.size = size_of(item);
  entry.event = std::make_shared<const protocol::AgentEventPayload>(std::move(item));
  s_->bytes += entry.size;
  s_->items.push_back(std::move(entry));
  // Oldest first; the entry just put stays even when it alone is larger than the bound.
  while (s_->items.size() > 1 && (s_->items.size() > s_->capacity || s_->bytes > s_->max_bytes)) {
    s_->bytes -= s_->items.front().size;
    s_->items.pop_front();
    ++s_->first;
  }
  s_->cond.notify_all();
}

AgentEventLog::Entry* AgentEventLog::entry_at(State& s, std::uint64_t position) {
  if (position < s.first || position >= s.first + s.items.size()) return nullptr;
  return &s.items[static_cast<std::size_t>(position - s.first)];
}

platform::Task<std::shared_ptr<const std::string>> AgentEventLog::text_at(std::shared_ptr<State> s,
                                                                          std::uint64_t position) {
  Entry* entry = entry_at(*s, position);
  // Another follower is making it: its end is awaited, whether it made the text or failed.
  while (entry != nullptr && !entry->text && entry->encoding) {
    co_await s->encoded.wait();
    entry = entry_at(*s, position);
  }
  if (entry == nullptr) co_return nullptr;
  if (entry->text) co_return entry->text;
  entry->encoding = true;
  // The event never changes and this copy keeps it while a worker reads it, even once it left the ring.
  const auto event = entry->event;
  const auto encode = [event] {
    return std::make_shared<const std::string>(platform::json::write(event->to_json()));
  };
  std::shared_ptr<const std::string> text;
  std::exception_ptr failed;
  try {
    text = entry->size < kAgentEventEncodedOnWorkerBytes ? encode() : co_await platform::run_blocking(encode);
  } catch (...) {
    failed = std::current_exception();
  }
  // The ring may have moved meanwhile: the entry is found again by its position.
  entry = entry_at(*s, position);
  if (entry != nullptr) {
    entry->encoding = false;
    if (text) entry->text = text;
  }
  if (text) ++s->encodings;
  s->encoded.notify_all();
  if (failed) std::rethrow_exception(failed);
  co_return text;
}

platform::Task<void> AgentEventLog::follow(
    std::function<platform::Task<void>(const protocol::AgentEventPayload&)> callback) const {
  co_await follow_from(
      end(), [&callback](const protocol::AgentEventPayload& item, std::uint64_t) -> platform::Task<void> {
        co_await callback(item);
      });
}

platform::Task<void> AgentEventLog::follow_from(
    std::uint64_t from,
    std::function<platform::Task<void>(const protocol::AgentEventPayload&, std::uint64_t)> callback) const {
  auto s = s_;
  auto position = std::clamp(from, s->first, s->first + s->items.size());
  for (;;) {
    while (position >= s->first + s->items.size()) co_await s->cond.wait();
    if (position < s->first) co_return;
    // Shared, not copied: the callback may suspend while later puts drop this entry from the ring.
    const auto item = s->items[static_cast<std::size_t>(position - s->first)].event;
    co_await callback(*item, position);
    ++position;
  }
}

platform::Task<void> AgentEventLog::follow_texts_from(
    std::uint64_t from,
    std::function<platform::Task<void>(const std::string& text, std::uint64_t position)> callback) const {
  auto s = s_;
  auto position = std::clamp(from, s->first, s->first + s->items.size());
  for (;;) {
    while (position >= s->first + s->items.size()) co_await s->cond.wait();
    const auto text = co_await text_at(s, position);
    // Fallen out of the ring, here or while the text was made.
    if (!text) co_return;
    co_await callback(*text, position);
    ++position;
  }
}

std::string stored_error_text(const protocol::ErrorShape& error) {
  return platform::json::write(error.to_json());
}

protocol::ResponseFrame replay_frame(const std::string& id, const DedupeEntry& entry,
                                     std::string_view failure_code, std::string_view missing_text) {
  if (entry.ok) return protocol::ResponseFrame::success(id, entry.result.value_or(nullptr));
  const std::string text = entry.error.value_or(std::string(missing_text));
  try {
    return protocol::ResponseFrame::failure(id,
                                            protocol::ErrorShape::from_json(platform::json::parse(text), {}));
  } catch (const std::exception&) {
    return protocol::ResponseFrame::failure(id, protocol::ErrorShape::make(std::string(failure_code), text));
  }
}

const DedupeEntry* DedupeCache::get(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void DedupeCache::clear_expired(std::int32_t now_ms) {
  std::vector<std::string> expired;
  for (const auto& [key, entry] : entries_)
    if (wrapping_age(now_ms, entry.completed_at_ms) > ttl_ms_) expired.push_back(key);
  for (const auto& key : expired) entries_.erase(key);
}

}  // namespace gateway::server
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
