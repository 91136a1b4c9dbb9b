#pragma once
// The gateway's event vocabulary and logs, its idempotency cache of finished runs and its clock.
//
// The gateway event log (Tick, Shutdown) is a queue: its one listener takes each event, and taken events are
// gone. The agent-event log is a bounded ring: the oldest entries leave when a new one would take it past its
// count or its bytes (the newest entry always stays), and a follower that has fallen behind the oldest entry
// is ended (it has lost events and cannot resume).
//
// An entry's JSON text (its record's compact form, as the event stream sends it) is made once, for the first
// follower that asks, and shared by every follower after it: eight readers of a 10 MiB event cost one
// encoding, not eight, and a large one is made on a worker, so the loop goes on serving meanwhile.
//
// An entry's id names the log's start as well as the entry's place: "<start>-<position>", the start a stamp
// of when the log began (its wall-clock milliseconds and a random part, in hex). A gateway that starts again
// starts a new log at position 0 under another stamp, so an id kept by a client from the gateway before can
// not be taken for a position of the new log.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gateway/protocol/frames.hpp"
#include "gateway/protocol/records.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

enum class GatewayEvent { Tick = 0, Shutdown = 1 };

// What the agent-event log keeps at most by default: its entries' texts together.
inline constexpr std::size_t kDefaultAgentEventLogBytes = std::size_t{64} << 20;
// An entry of at least these bytes (AgentEventLog::size_of) has its JSON text made on a worker; a smaller
// one costs less to encode than the hand-off.
inline constexpr std::size_t kAgentEventEncodedOnWorkerBytes = std::size_t{64} << 10;

class AgentEventLog {
 public:
  // At most `capacity` entries holding at most `max_bytes` of text (AgentEventLog::size_of) together.
  explicit AgentEventLog(std::size_t capacity, std::size_t max_bytes = kDefaultAgentEventLogBytes);
  // The same under a start stamp of the caller's (a stamp is letters and digits).
  AgentEventLog(std::size_t capacity, std::size_t max_bytes, std::string start);

  void put(protocol::AgentEventPayload item);
  // Index of the next entry to be put, and of the oldest one kept.
  std::uint64_t end() const { return s_->first + s_->items.size(); }
  std::uint64_t first() const { return s_->first; }
  std::size_t capacity() const { return s_->capacity; }
  // The bytes the kept entries hold, and the bound on them.
  std::size_t bytes() const { return s_->bytes; }
  std::size_t max_bytes() const { return s_->max_bytes; }
  // The stamp of this log's start, and the id of the entry at `position`: "<start>-<position>".
  const std::string& start() const { return s_->start; }
  std::string id_of(std::uint64_t position) const;
  // Where a client that resumes with `last_event_id` goes on: after that entry when the id is one of this
  // start's within the positions given so far; from the oldest entry kept when the id is another start's
  // (a log before a restart, an id of another form) or lies beyond the end; at the end without an id.
  std::uint64_t resume_position(const std::optional<std::string>& last_event_id) const;
  // The bytes an entry holds: its texts and its usage record's JSON text.
  static std::size_t size_of(const protocol::AgentEventPayload& item);

  // Calls `callback` for every entry put after the call, in order, without end. Returns normally when the
  // follower has fallen out of the ring; raises the callback's error or the task's cancellation.
  platform::Task<void> follow(
      std::function<platform::Task<void>(const protocol::AgentEventPayload&)> callback) const;
  // The same from the entry at position `from` on (each given with its position): a position older than
  // the oldest entry kept starts at the oldest, one past the end at the end.
  platform::Task<void> follow_from(
      std::uint64_t from,
      std::function<platform::Task<void>(const protocol::AgentEventPayload&, std::uint64_t)> callback) const;
  // The same with each entry's JSON text (platform::json::write of its to_json()), made once per entry
  // whoever follows, and kept alive for the callback's length.
  platform::Task<void> follow_texts_from(
      std::uint64_t from,
      std::function<platform::Task<void>(const std::string& text, std::uint64_t position)> callback) const;
  // How many entry texts were made so far.
  std::uint64_t encodings() const { return s_->encodings; }

 private:
  struct Entry {
    std::shared_ptr<const protocol::AgentEventPayload> event;
    std::size_t size = 0;
    // The entry's JSON text once made, and whether a follower is making it now.
    std::shared_ptr<const std::string> text;
    bool encoding = false;
  };
  struct State {
    std::size_t capacity = 0;
    std::size_t max_bytes = 0;
    std::size_t bytes = 0;
    std::uint64_t first = 0;
    std::uint64_t encodings = 0;
    std::string start;
    std::deque<Entry> items;
    platform::CondVar cond;
    // Notified whenever an entry's encoding ends, made or failed.
    platform::CondVar encoded;
  };
  // The entry at `position` while the ring holds it.
  static Entry* entry_at(State& s, std::uint64_t position);
  // The JSON text of the entry at `position`: made now, or by the follower already making it; nothing once
  // the entry has left the ring.
  static platform::Task<std::shared_ptr<const std::string>> text_at(std::shared_ptr<State> s,
                                                                    std::uint64_t position);
  std::shared_ptr<State> s_;
};

struct DedupeEntry {
  std::int32_t completed_at_ms = 0;
  bool ok = false;
  std::optional<protocol::Json> result;
  std::optional<std::string> error;
};

// A failure's error as the cache keeps it: the error object's JSON text.
std::string stored_error_text(const protocol::ErrorShape& error);
// The answer a finished entry gives a request repeated with its key: the stored result, or the stored error
// read back. A text that does not read as an error object is the message of an error `failure_code`; an
// entry without one answers `missing_text`.
protocol::ResponseFrame replay_frame(const std::string& id, const DedupeEntry& entry,
                                     std::string_view failure_code, std::string_view missing_text);

class DedupeCache {
 public:
  explicit DedupeCache(std::int32_t ttl_ms = 60000) : ttl_ms_(ttl_ms) {}

  void insert(const std::string& key, DedupeEntry entry) { entries_[key] = std::move(entry); }
  const DedupeEntry* get(const std::string& key) const;
  // Removes the entries older than the time-to-live; ages wrap in signed 32-bit arithmetic.
  void clear_expired(std::int32_t now_ms);
  std::size_t size() const { return entries_.size(); }
  std::int32_t ttl_ms() const { return ttl_ms_; }

 private:
  std::map<std::string, DedupeEntry> entries_;
  std::int32_t ttl_ms_;
};

// now - then in wrapping signed 32-bit arithmetic.
std::int32_t wrapping_age(std::int32_t now, std::int32_t then);

}  // namespace gateway::server
