// Coroutines here take references only to what their caller keeps alive until they end: the request and
// the writer the server owns while it awaits its handler, and the daemon, which outlives its server (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
#include "scrivel/read_model/event_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <exception>
#include <string_view>
#include <utility>

#include "internal/httpx/event_stream.hpp"
#include "platform/error.hpp"
#include "platform/failure_is.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/journal/book_folder.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/open.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace json = platform::json;

namespace scrivel {

namespace {

constexpr const char* kSource = "tarnwick-durable-scrivel-events";
// How long an open server-sent-events stream waits for new events before it writes a keep-alive comment.
constexpr std::int32_t kOpenStreamWaitMs = 15000;

void put_common(json::object& record, const char* type, const char* kind, const std::string& session_id,
                const std::string& book_root) {
  record["type"] = type;
  put_record_head(record, kind);
  record["session_id"] = session_id;
  record["book_root"] = book_root;
}

void put_wait(json::object& record, const StreamCounts& counts) {
  record["wait_ms"] = counts.wait_ms;
  record["poll_ms"] = counts.poll_ms;
  record["wait_elapsed_ms"] = counts.wait_elapsed_ms;
  record["wait_attempt_count"] = counts.wait_attempt_count;
}

bool any_after(const json::array& events, std::int32_t since) {
  for (std::size_t i = 0; i < events.size(); ++i)
    if (stream_event_sequence(events[i], i + 1) > since) return true;
  return false;
}

// Sleeps for at most `ms`, ending early when this process appends to a journal; answers the milliseconds
// slept (at least 1, so a run of appends still spends the budget).
platform::Task<std::int32_t> nap(std::int32_t ms) {
  auto started = std::chrono::steady_clock::now();
  try {
    co_await platform::with_timeout_void(
        ms, []() -> platform::Task<void> { co_await journal_appended().wait(); });
  } catch (const platform::TimeoutError&) {
    co_return ms;
  }
  auto slept =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  co_return std::clamp<std::int32_t>(static_cast<std::int32_t>(slept.count()), 1, ms);
}

// The journal's size, opened without blocking and without following a link: -1 when it cannot be opened
// (missing, most often). What is there but no regular file (a FIFO, a device, a link) is refused, noted for
// the log as a refused book entry: the request is answered with that refusal.
std::int64_t journal_size_blocking(const std::string& path) {
  if (path.find('\0') != std::string::npos) return -1;
  const int fd = trelmont::fsx::openat_nonblocking(AT_FDCWD, path.c_str(), trelmont::fsx::Links::NoFollow);
  if (fd < 0) {
    if (errno == ELOOP) throw refused_as_noted(trelmont::fsx::RefusedEntry(path, "it is a symbolic link"));
    return -1;
  }
  trelmont::fsx::File file(fd);
  struct stat status{};
  if (::fstat(file.fd(), &status) != 0) return -1;
  if (!S_ISREG(status.st_mode))
    throw refused_as_noted(trelmont::fsx::RefusedEntry(path, "it is not a regular file"));
  return static_cast<std::int64_t>(status.st_size);
}

}  // namespace

std::int32_t stream_event_sequence(const json::value& event, std::size_t position) {
  return json_int(event, "journal_sequence", static_cast<std::int32_t>(position));
}

std::int32_t stream_event_count_after(const json::array& events, std::int32_t since) {
  std::int32_t count = 0;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (stream_event_sequence(events[i], i + 1) > since) ++count;
  return count;
}

std::int32_t stream_latest_sequence(const json::array& events) {
  std::int32_t latest = 0;
  for (std::size_t i = 0; i < events.size(); ++i)
    latest = std::max(latest, stream_event_sequence(events[i], i + 1));
  return latest;
}

json::object stream_meta_record(const std::string& session_id, const std::string& book_root,
                                const StreamCounts& counts) {
  json::object record;
  put_common(record, "meta", "scrivel-stream-meta", session_id, book_root);
  record["event_count"] = counts.event_count;
  record["since"] = counts.since;
  record["emitted_count"] = counts.emitted;
  record["latest_sequence"] = counts.latest;
  record["next_since"] = counts.latest;
  put_wait(record, counts);
  record["source"] = kSource;
  return record;
}

json::object stream_event_record(const std::string& session_id, const std::string& book_root,
                                 const json::value& event, std::int32_t sequence, std::int32_t since) {
  json::object record;
  put_common(record, "event", "scrivel-stream-event", session_id, book_root);
  record["sequence"] = sequence;
  record["since"] = since;
  record["event"] = event;
  record["event_id"] = journal_forms::text_of<&EventHead::id>(event);
  record["event_kind"] = journal_forms::text_of<&EventHead::kind>(event);
  record["event_lane"] = journal_forms::text_of<&EventHead::lane>(event, "runtime");
  record["source"] = kSource;
  return record;
}

json::object stream_done_record(const std::string& session_id, const std::string& book_root,
                                const StreamCounts& counts) {
  json::object record;
  put_common(record, "done", "scrivel-stream-done", session_id, book_root);
  record["sequence"] = counts.latest;
  record["since"] = counts.since;
  record["emitted_count"] = counts.emitted;
  record["next_since"] = counts.latest;
  put_wait(record, counts);
  record["source"] = kSource;
  return record;
}

json::array stream_records(const std::string& session_id, const std::string& book_root,
                           const json::array& events, std::int32_t since, std::int32_t wait_ms,
                           std::int32_t poll_ms, std::int32_t wait_elapsed_ms,
                           std::int32_t wait_attempt_count) {
  StreamCounts counts{.event_count = static_cast<std::int32_t>(events.size()),
                      .since = std::max<std::int32_t>(since, 0),
                      .wait_ms = wait_ms,
                      .poll_ms = poll_ms,
                      .wait_elapsed_ms = wait_elapsed_ms,
                      .wait_attempt_count = wait_attempt_count};
  counts.emitted = stream_event_count_after(events, counts.since);
  counts.latest = stream_latest_sequence(events);
  json::array records;
  records.reserve(static_cast<std::size_t>(counts.emitted) + 2);
  records.push_back(stream_meta_record(session_id, book_root, counts));
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto sequence = stream_event_sequence(events[i], i + 1);
    if (sequence > counts.since)
      records.push_back(stream_event_record(session_id, book_root, events[i], sequence, counts.since));
  }
  records.push_back(stream_done_record(session_id, book_root, counts));
  return records;
}

std::string stream_jsonl_payload(const std::string& session_id, const std::string& book_root,
                                 const json::array& events, std::int32_t since, std::int32_t wait_ms,
                                 std::int32_t poll_ms, std::int32_t wait_elapsed_ms,
                                 std::int32_t wait_attempt_count) {
  std::string out;
  for (const auto& record : stream_records(session_id, book_root, events, since, wait_ms, poll_ms,
                                           wait_elapsed_ms, wait_attempt_count)) {
    out += json::write(record);
    out += '\n';
  }
  return out;
}

std::string stream_sse_payload(const std::string& session_id, const std::string& book_root,
                               const json::array& events, std::int32_t since, std::int32_t wait_ms,
                               std::int32_t poll_ms, std::int32_t wait_elapsed_ms,
                               std::int32_t wait_attempt_count) {
  // Every block carries the sequence a client resumes from as its id: the meta record the `since` it
  // answers, an event its sequence, the done record the greatest sequence sent. A standard client sends the
  // last of them back as Last-Event-ID when it reconnects.
  const auto s = std::max<std::int32_t>(since, 0);
  std::string out;
  for (const auto& record : stream_records(session_id, book_root, events, since, wait_ms, poll_ms,
                                           wait_elapsed_ms, wait_attempt_count)) {
    const auto& type = record.at("type").as_string();
    std::int64_t id = s;
    if (type == "event") id = record.at("sequence").to_number<std::int64_t>();
    if (type == "done") id = std::max<std::int64_t>(s, record.at("sequence").to_number<std::int64_t>());
    out += "event: ";
    out += type;
    out += "\ndata: ";
    out += json::write(record);
    out += "\nid: ";
    out += std::to_string(id);
    out += "\n\n";
  }
  return out;
}

platform::Task<bool> being_cancelled() {
  bool cancelled = false;
  // Caught by hand: the cancel itself is what it looks for.
  try {
    co_await platform::check_cancelled();
  } catch (...) {
    if (!platform::is_cancellation(std::current_exception())) throw;
    cancelled = true;
  }
  co_return cancelled;
}

platform::Task<std::int64_t> stream_journal_size(std::string book_root, std::string session_id) {
  auto path = session_journal_path(book_root, session_id);
  std::optional<std::int64_t> size;
  auto failure = co_await platform::failure_of(
      platform::run_blocking([path] { return journal_size_blocking(path); }), size);
  if (platform::failure_is<BookFolderRefused>(failure)) {
    co_await log_book_folder_refusals();
    std::rethrow_exception(failure);
  }
  co_return failure ? -1 : *size;
}

platform::Task<json::array> stream_current_events(std::string book_root, std::string session_id) {
  auto records = co_await read_session_journal_records(session_journal_path(book_root, session_id));
  co_return journal_entries(*records, "event");
}

platform::Task<StreamSnapshot> stream_snapshot(std::string book_root, std::string session_id) {
  auto before = co_await stream_journal_size(book_root, session_id);
  auto events = co_await stream_current_events(book_root, session_id);
  auto after = co_await stream_journal_size(book_root, session_id);
  for (int retries = 0; before != after && retries <= 2; ++retries) {
    before = after;
    events = co_await stream_current_events(book_root, session_id);
    after = co_await stream_journal_size(book_root, session_id);
  }
  co_return StreamSnapshot{std::move(events), after};
}

platform::Task<json::object> stream_wait_for_events(std::string session_id, std::string book_root,
                                                    std::int32_t since, std::int32_t wait_ms,
                                                    std::int32_t poll_ms) {
  auto snapshot = co_await stream_snapshot(book_root, session_id);
  std::int32_t elapsed = 0;
  std::int32_t attempts = 0;
  while (wait_ms >= 1 && !any_after(snapshot.events, since) && elapsed < wait_ms &&
         !co_await being_cancelled()) {
    elapsed += co_await nap(std::min(wait_ms - elapsed, poll_ms));
    ++attempts;
    auto probe = co_await stream_journal_size(book_root, session_id);
    if (probe != snapshot.size) snapshot = co_await stream_snapshot(book_root, session_id);
  }
  auto record = session_record_head("scrivel-stream-wait", session_id, book_root);
  record["since"] = since;
  record["wait_ms"] = wait_ms;
  record["poll_ms"] = poll_ms;
  record["wait_elapsed_ms"] = elapsed;
  record["wait_attempt_count"] = attempts;
  record["ready"] = any_after(snapshot.events, since);
  record["event_count"] = snapshot.events.size();
  record["events"] = std::move(snapshot.events);
  co_return record;
}

platform::Task<void> scrivel_stream(Daemon& daemon, internal::httpx::Request& request,
                                    internal::httpx::ResponseWriter& writer, std::string session_id) {
  auto book_root = request_string(request, "book_root", "");
  if (book_root.empty())
    if (auto binding = daemon.scrivel_bindings.find(session_id)) book_root = binding->book_root;
  if (book_root.empty()) {
    json::object error{{"code", -1},
                       {"message", "Scrivel stream requires book_root query or an existing Scrivel session"},
                       {"metadata", {{"session_id", session_id}}}};
    throw json_error(400, "Bad Request", json::object{{"error", std::move(error)}});
  }
  auto since = request_int(request, "since", 0);
  auto format = request_string(request, "format", "jsonl");
  auto wait_ms = std::max(std::min(request_int(request, "wait_ms", 0), 30000), 0);
  auto poll_ms = std::max(std::min(request_int(request, "poll_ms", 100), 2000), 25);
  bool sse = format == "sse";
  // A server-sent-events client that lost the stream asks again at the same URL with the id of the last
  // block it received: that sequence is the `since` to go on from, whatever the query says.
  if (sse) {
    if (auto resume = internal::httpx::last_event_sequence(request))
      since = static_cast<std::int32_t>(std::min<std::int64_t>(*resume, INT32_MAX));
  }

  auto waited = co_await stream_wait_for_events(session_id, book_root, since, wait_ms, poll_ms);
  auto events = json_array_items(waited, "events");
  auto elapsed = json_int(waited, "wait_elapsed_ms", 0);
  auto attempts = json_int(waited, "wait_attempt_count", 0);
  if (sse) {
    writer.header.set("Content-Type", "text/event-stream");
    writer.header.set("Cache-Control", "no-cache");
  } else {
    writer.header.set("Content-Type", "application/x-ndjson");
  }
  writer.write_header(200, "OK");
  if (!sse) {
    co_await writer.write(
        stream_jsonl_payload(session_id, book_root, events, since, wait_ms, poll_ms, elapsed, attempts));
    co_await writer.flush();
    co_return;
  }
  // The stream stays open: after the first answer it waits for events newer than the last one sent and
  // sends each later batch (meta, events, done) as it comes, with a keep-alive comment after every wait that
  // found nothing, until the client goes away (a write fails) or the daemon stops.
  for (;;) {
    // Each block reaches the client as it is written. Compact JSON holds no raw line feed, so the blocks end
    // exactly at the empty lines.
    auto body = stream_sse_payload(session_id, book_root, events, since, wait_ms, poll_ms, elapsed, attempts);
    std::string_view rest(body);
    while (!rest.empty()) {
      auto end = rest.find("\n\n");
      auto block = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 2);
      rest.remove_prefix(block.size());
      co_await writer.write(block);
      co_await writer.flush();
    }
    since = std::max(std::max<std::int32_t>(since, 0), stream_latest_sequence(events));
    for (;;) {
      if (co_await being_cancelled()) co_return;
      waited = co_await stream_wait_for_events(session_id, book_root, since, kOpenStreamWaitMs, poll_ms);
      if (co_await being_cancelled()) co_return;
      if (waited.at("ready").as_bool()) break;
      co_await writer.write(": keep-alive\n\n");
      co_await writer.flush();
    }
    events = json_array_items(waited, "events");
    wait_ms = kOpenStreamWaitMs;
    elapsed = json_int(waited, "wait_elapsed_ms", 0);
    attempts = json_int(waited, "wait_attempt_count", 0);
  }
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
