/*
 * Answers a request for the session list in three stages: it gathers one JSON record per session,
 * shapes and sorts rows from those records, and serialises the result as text. Records come from
 * stored snapshots (with their journals when detail is asked for) and then from live bindings.
 * Asks with the same book, scope and format meet in the flight maps held by the daemon, where one
 * runner per key makes listings in turn and wakes the asks that wait. The maps are changed between
 * suspension points of the loop, while row building and file time lookups run on the worker pool.
 */
#include "scrivel/session/listing.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "platform/text/utf.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/session/record.hpp"
#include "scrivel/session/snapshot.hpp"
#include "scrivel/session/store.hpp"
#include "trelmont/pathx/pathx.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: the daemon, which
// outlives its server, and the request and the writer the server owns while it awaits its handler (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace scrivel {

namespace json = platform::json;

namespace {

constexpr std::size_t title_limit = 80;

// Null means that `value` is no object or lacks the key. A member that is present but holds JSON
// null still gives a pointer, which matters to callers that fall back on absence.
const json::value* member_of(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

bool has_string(const json::value& value, std::string_view key) {
  const auto* member = member_of(value, key);
  return member != nullptr && member->is_string();
}

std::string trim(std::string_view text) {
  constexpr std::string_view blank = "\t\n\r ";
  auto first = text.find_first_not_of(blank);
  // Text that is all blank ends here: `first` would otherwise be npos, and substr throws for a
  // start beyond the end.
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(blank) - first + 1));
}

// The length of the UTF-8 sequence that begins with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // The tests run from the highest lead down, since a four-byte lead passes the lower ones too.
  // 0xE2 fails the first, passes the second and gives 3; a continuation byte such as 0x82 falls
  // through to 1.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The text before its first line break, and whether at most `limit` code points of it (or all of it, for
// no limit) are kept; `more` tells whether a further code point of the first line was cut off.
std::string first_line(std::string_view text, std::size_t limit, bool& more) {
  more = false;
  std::size_t at = 0;
  std::size_t count = 0;
  while (at < text.size()) {
    if (text[at] == '\r' || text[at] == '\n') break;
    // Checked before the next code point is taken and after the line break test, so a line of
    // exactly `limit` code points is not reported as cut. With limit 3, "abc" and "abc\nd" leave
    // `more` false, while "abcd" sets it and keeps "abc".
    if (count == limit) {
      more = true;
      break;
    }
    // A sequence cut short by the end of the text counts as one code point and takes the bytes
    // that remain: a three-byte lead with one byte after it steps by 2, so `at` never passes the
    // size.
    at += std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
    ++count;
  }
  return std::string(text.substr(0, at));
}

std::string workspace_member(const json::value& record, std::string_view key) {
  auto conversation = json_object_field_or_empty(record, "scrivel_conversation");
  // A string in the conversation wins even when it is empty; the snapshot is asked only if the
  // conversation has no string under the key.
  if (has_string(conversation, key)) return string_of(conversation, key);
  auto snapshot = json_object_field_or_empty(record, "snapshot");
  return string_of(snapshot, key);
}

int compare_text(std::string_view a, std::string_view b) {
  auto la = platform::utf::utf16_length(a), lb = platform::utf::utf16_length(b);
  // Length decides before content, so "b" comes before "aa" (1 against 2). Lengths are in UTF-16
  // units, in which a character outside the basic plane counts as 2.
  if (la != lb) return la < lb ? -1 : 1;
  return platform::utf::compare_utf16(a, b);
}

// Builds an error body that echoes the refused value under its own parameter name. Scope "old"
// gives the members error, scope = "old" and allowed_scopes = ["active", "archived"].
json::object refusal(std::string_view message, std::string_view key, std::string_view value,
                     std::string_view allowed_key, std::initializer_list<std::string_view> allowed) {
  json::array list;
  for (auto item : allowed) list.emplace_back(item);
  json::object out;
  out["error"] = message;
  out[key] = value;
  out[allowed_key] = std::move(list);
  return out;
}

json::object session_list(std::string_view kind, std::string_view scope, std::string_view book_root,
                          json::array sessions) {
  auto out = record_head(kind);
  out["scope"] = scope;
  out["book_root"] = book_root;
  out["durable_store"] = sessions_root(book_root);
  out["durable_store_loaded"] = !book_root.empty();
  // The count must be read before the next statement moves the array away.
  out["session_count"] = static_cast<std::int64_t>(sessions.size());
  out["sessions"] = std::move(sessions);
  return out;
}

// Each row is built once before sorting, so the file times behind updated_at_ms are looked up once
// per record and stay fixed while rows are compared. `row_of` must fill title, id and
// updated_at_ms, the members the comparison reads. Rows equal in all three come out in no
// particular order.
json::array sorted_rows(const json::array& records, json::object (*row_of)(const json::value&)) {
  std::vector<json::object> rows;
  rows.reserve(records.size());
  for (const auto& record : records) rows.push_back(row_of(record));
  std::sort(rows.begin(), rows.end(), [](const json::object& a, const json::object& b) {
    return compare_session_listing_rows(a, b) < 0;
  });
  json::array out;
  out.reserve(rows.size());
  for (auto& row : rows) out.emplace_back(std::move(row));
  return out;
}

}  // namespace

// Takes its strings, snapshot and binding by value, so they live in the coroutine's frame across
// the journal read. A null `binding` marks a session taken from the store: it yields a null
// binding member, live_binding_ready false and resume_state "durable".
platform::Task<json::object> session_listing_record_from_parts(
    std::string session_id, std::string book_root, std::shared_ptr<const ScrivelSessionBinding> binding,
    json::value snapshot, std::string source, SessionListingScope scope,
    std::optional<JournalProbe> journal) {
  auto safe_id = safe_session_id(session_id);
  auto journal_path = session_journal_path_by_safe_id(book_root, safe_id, scope.archived);
  // Stays empty unless the scope is detailed, and the title, counts and sequence below are worked
  // out with that in mind.
  json::array records;
  if (scope.detailed)
    records = journal ? co_await read_probed_session_journal(journal_path, *journal)
                      : co_await read_session_journal_path(journal_path);
  json::value binding_json = binding ? json::value(binding->to_json()) : json::value(nullptr);
  // Without detail this gives 0 for every kind. Of the journal figures below, only the sequence
  // and the command count then fall back to the snapshot; the runtime receipt, event, package and
  // book result counts and journal_record_count are 0.
  auto count = [&](std::string_view kind) {
    return scope.detailed ? journal_record_count(records, kind) : 0;
  };
  json::object parts;
  parts["snapshot"] = snapshot;
  parts["binding"] = binding_json;
  json::object storage;
  storage["session_json"] = session_snapshot_path_by_safe_id(book_root, safe_id, scope.archived);
  storage["journal_jsonl"] = journal_path;
  auto out = record_head("scrivel-session-listing-record");
  out["source"] = source;
  out["archived"] = scope.archived;
  out["session_id"] = session_id;
  out["safe_session_id"] = safe_id;
  out["book_root"] = book_root;
  out["model"] = string_of(snapshot, "model");
  out["live_binding_ready"] = binding != nullptr;
  out["binding"] = binding_json;
  out["snapshot"] = snapshot;
  out["custom_title"] = session_custom_title(parts, records);
  out["storage"] = std::move(storage);
  out["journal_record_count"] = static_cast<std::int64_t>(records.size());
  // The sequence is the number carried by the last record, not how many there are: three records
  // ending in sequence 7 give a count of 3 and a sequence of 7. An empty journal gives 0.
  out["journal_sequence"] = scope.detailed ? (records.empty() ? 0 : json_int(records.back(), "sequence", 0))
                                           : json_int(snapshot, "journal_sequence", 0);
  out["command_log_count"] = scope.detailed ? count("command") : json_int(snapshot, "command_count", 0);
  out["runtime_receipt_log_count"] = count("runtime-receipt");
  out["event_log_count"] = count("event");
  out["package_result_log_count"] = count("package-result");
  out["book_result_log_count"] = count("book-result");
  out["resume_state"] = binding ? "live" : "durable";
  co_return out;
}

// Trimming comes first so that leading blank lines do not produce an empty title: "\n\nPlan\nmore"
// gives "Plan". No dots are added there, because text after a line break does not count as cut. A
// cut title is 80 code points plus the three dots.
std::string session_listing_trim_title(std::string_view text) {
  auto trimmed = trim(text);
  bool more = false;
  auto line = first_line(trimmed, title_limit, more);
  return more ? line + "..." : line;
}

// Looks in the record, then its snapshot, then its binding. A title of blanks alone counts as
// missing and lets the next place speak; the one found is returned trimmed but otherwise whole,
// line breaks included.
std::string session_listing_custom_title(const json::value& record) {
  for (const auto& text : {string_of(record, "custom_title"),
                           string_of(json_object_field_or_empty(record, "snapshot"), "custom_title"),
                           string_of(json_object_field_or_empty(record, "binding"), "custom_title")}) {
    auto trimmed = trim(text);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

// Tries the explicit prompt fields of the snapshot and then of the binding, before either one's
// conversation, and last the snapshot's transcript. The text is returned as stored, without
// trimming, and is empty when no place has any.
std::string session_listing_first_user_prompt(const json::value& record) {
  auto snapshot = json_object_field_or_empty(record, "snapshot");
  auto binding = json_object_field_or_empty(record, "binding");
  for (const auto* source : {&snapshot, &binding})
    for (auto key : {"first_user_prompt", "first_prompt"})
      if (auto text = string_of(*source, key); !text.empty()) return text;
  for (const auto* source : {&snapshot, &binding}) {
    // Only the first turn is examined. If its user content is empty, the search moves on to the
    // binding's conversation or the transcript, not to the second turn.
    auto turns = json_array_items(json_object_field_or_empty(*source, "scrivel_conversation"), "turns");
    if (turns.empty()) continue;
    if (auto text = string_of(json_object_field_or_empty(turns.front(), "user"), "content"); !text.empty())
      return text;
  }
  // Unlike the turns above, the transcript is searched to its end: items of other roles and user
  // items without content are skipped.
  for (const auto& item : json_array_items(snapshot, "transcript"))
    if (string_of(item, "role") == "user")
      if (auto text = string_of(item, "content"); !text.empty()) return text;
  return "";
}

std::string session_listing_last_command_id(const json::value& record) {
  auto id = string_of(record, "last_command_id");
  return id.empty() ? string_of(json_object_field_or_empty(record, "snapshot"), "last_command_id") : id;
}

// Prefers the last text, then the text of the last command, and settles for that command's id, so
// the result may be an identifier rather than prose. It is empty when all of these are.
std::string session_listing_last_message(const json::value& record) {
  auto snapshot = json_object_field_or_empty(record, "snapshot");
  if (auto text = string_of(snapshot, "last_text"); !text.empty()) return text;
  if (auto text = string_of(json_object_field_or_empty(snapshot, "last_command"), "text"); !text.empty())
    return text;
  return session_listing_last_command_id(record);
}

// Falls from custom title to first prompt to last message, and the first non-empty one is cut to a
// title line. The session id is used only when all three are empty, and is returned uncut.
std::string session_listing_title(const json::value& record) {
  auto text = session_listing_custom_title(record);
  if (text.empty()) text = session_listing_first_user_prompt(record);
  if (text.empty()) text = session_listing_last_message(record);
  if (!text.empty()) return session_listing_trim_title(text);
  auto id = string_of(record, "session_id");
  return id.empty() ? "Untitled Scrivel Session" : id;
}

// Stops at the first prompt, so unlike the full title it can be empty. The line is not shortened,
// and the outer trim removes blanks left before a line break: "Plan  \nmore" gives "Plan".
std::string compact_session_listing_title(const json::value& record) {
  auto text = session_listing_custom_title(record);
  if (text.empty()) text = session_listing_first_user_prompt(record);
  bool more = false;
  return trim(first_line(trim(text), std::string::npos, more));
}

std::string session_listing_workspace_name(std::string_view book_root) {
  if (book_root.empty()) return "";
  auto name = trelmont::pathx::basename(book_root);
  // A root with no usable last component, such as "/", is shown whole rather than as an empty
  // name.
  if (name.empty() || name == "/") return std::string(book_root);
  return std::string(name);
}

json::value session_listing_updated_at(const json::value& record) {
  // Presence decides, not content: a last_updated of null in the record is returned as it is and
  // hides the snapshot's. The value keeps whatever JSON type it was stored with.
  if (const auto* at = member_of(record, "last_updated")) return *at;
  if (const auto* snapshot = member_of(record, "snapshot"))
    if (const auto* at = member_of(*snapshot, "last_updated")) return *at;
  return nullptr;
}

// The newer of the journal's and the snapshot's file times. A file that yields no time is left
// out, and the result is empty if neither yields one. This asks the file system on each call.
std::optional<std::int64_t> session_listing_latest_storage_mtime(const json::value& record) {
  auto storage = json_object_field_or_empty(record, "storage");
  std::optional<std::int64_t> latest;
  for (auto key : {"journal_jsonl", "session_json"})
    if (auto time = file_mtime_ms(string_of(storage, key)); time && (!latest || *time > *latest))
      latest = time;
  return latest;
}

std::optional<std::int64_t> session_listing_updated_at_millis(const json::value& record) {
  auto recorded = json_int64_value(session_listing_updated_at(record));
  auto stored = session_listing_latest_storage_mtime(record);
  // The later time wins, so a file written after the recorded time moves the session up: 1000
  // recorded and 2500 on file give 2500. The row's updated_at still shows the recorded value, so
  // the two members can differ.
  if (recorded && stored) return std::max(*recorded, *stored);
  return recorded ? recorded : stored;
}

// An unknown time becomes null rather than 0; the row comparison reads null as no time and lists
// the row last.
json::value session_listing_updated_at_ms(const json::value& record) {
  auto millis = session_listing_updated_at_millis(record);
  return millis ? json::value(*millis) : json::value(nullptr);
}

// Turns a listing record into a display row. Missing members become empty strings, zeros or false,
// so a record without a lifecycle still yields every lifecycle member. Building the row reads file
// times through updated_at_ms, which is why the listing does it on the worker pool.
json::object session_listing_row(const json::value& record) {
  auto id = string_of(record, "session_id");
  auto book_root = string_of(record, "book_root");
  auto lifecycle = json_object_field_or_empty(record, "executable_book_lifecycle");
  auto workspace_name = workspace_member(record, "workspace_name");
  if (workspace_name.empty()) workspace_name = session_listing_workspace_name(book_root);
  // The live flag is tested before resume_state, so a record with the flag set is "live" whatever
  // its resume_state says.
  std::string status = json_bool(record, "live_binding_ready", false)   ? "live"
                       : string_of(record, "resume_state") == "durable" ? "durable"
                                                                        : "unknown";
  auto source = string_of(record, "source");
  json::object out;
  out["id"] = id;
  out["title"] = session_listing_title(record);
  out["updated_at"] = session_listing_updated_at(record);
  out["updated_at_ms"] = session_listing_updated_at_ms(record);
  out["workspace_id"] = workspace_member(record, "workspace_id");
  out["workspace_name"] = workspace_name;
  out["workspace_root"] = book_root;
  out["book_root"] = book_root;
  out["status"] = status;
  out["model"] = string_of(record, "model");
  out["last_message"] = session_listing_last_message(record);
  out["last_command_id"] = session_listing_last_command_id(record);
  out["command_count"] = json_int(record, "command_log_count", 0);
  out["event_count"] = json_int(record, "event_log_count", 0);
  out["package_result_count"] = json_int(record, "package_result_log_count", 0);
  out["lifecycle_status"] = string_of(lifecycle, "status");
  out["lifecycle_ready"] = json_bool(lifecycle, "ready", false);
  out["lifecycle_completed_step_count"] = json_int(lifecycle, "completed_step_count", 0);
  out["lifecycle_step_count"] = json_int(lifecycle, "step_count", 0);
  out["lifecycle_first_blocker_id"] = string_of(lifecycle, "first_blocker_id");
  out["session_url"] = "/v1/code/sessions/" + id + "?book_root=<path>";
  out["stream_url"] = "/v1/code/sessions/" + id + "/stream?book_root=<path>&format=jsonl";
  out["source"] = source.empty() ? "tarnwick" : source;
  out["protocol"] = "scrivel.v1";
  out["component"] = "scrivel";
  out["archived"] = json_bool(record, "archived", false);
  return out;
}

// Carries just what a short list shows, which is also what the row comparison needs, so compact
// and full rows can share one sort.
json::object compact_session_listing_row(const json::value& record) {
  json::object out;
  out["id"] = string_of(record, "session_id");
  out["title"] = compact_session_listing_title(record);
  out["updated_at_ms"] = session_listing_updated_at_ms(record);
  return out;
}

int compare_session_listing_labels(const json::value& a, const json::value& b) {
  if (int c = compare_text(string_of(a, "title"), string_of(b, "title")); c != 0) return c;
  return compare_text(string_of(a, "id"), string_of(b, "id"));
}

// Times 500 and 300 give -1, so the row with 500 is listed first. Equal times, or none on either
// side, leave the order to title and then id. Keeping timed rows ahead of untimed ones gives the
// consistent order std::sort requires.
int compare_session_listing_rows(const json::value& a, const json::value& b) {
  auto time_of = [](const json::value& row) -> std::optional<std::int64_t> {
    const auto* at = member_of(row, "updated_at_ms");
    return at ? json_int64_value(*at) : std::nullopt;
  };
  auto ta = time_of(a), tb = time_of(b);
  if (ta && tb && *ta != *tb) return *ta > *tb ? -1 : 1;
  if (ta && !tb) return -1;
  if (!ta && tb) return 1;
  return compare_session_listing_labels(a, b);
}

std::optional<json::object> session_list_scope_error(std::string_view scope) {
  // An empty scope is refused, while an empty format is accepted below; the request handler passes
  // "active" as its default for this reason.
  if (scope == "active" || scope == "archived") return std::nullopt;
  return refusal("unsupported Scrivel session scope", "scope", scope, "allowed_scopes",
                 {"active", "archived"});
}

std::optional<json::object> session_list_format_error(std::string_view format) {
  // An empty format stands for the full session records, while the two named ones give compact and
  // display rows.
  if (format.empty() || format == "json" || format == "listing") return std::nullopt;
  return refusal("unsupported Scrivel session list format", "format", format, "allowed_formats",
                 {"json", "listing"});
}

platform::Task<json::array> durable_session_listing_records_at(std::string book_root,
                                                               SessionListingScope scope) {
  auto names = co_await stored_session_ids(book_root, scope.archived);
  // Every snapshot and, for detailed records, a probe of the journal of the session and book each names, in
  // one trip to the worker pool; the journals are then replayed one after another (a remembered replay that
  // matches its probe needs no further trip).
  ScanJournalPathOf journal_path_of;
  // Left empty when no detail is wanted, so no journal path is supplied for probing. The lambda
  // borrows `book_root` and `scope` from this coroutine's frame, which stays in place during the
  // awaited read.
  if (scope.detailed)
    journal_path_of = [&](const json::value& snapshot, const std::string& name) {
      // The snapshot may name another book or id than the directory it was found in. The fallbacks
      // here must match those used for `session_id` and `root_of` below, or a probe would be
      // paired with a different journal from the one replayed.
      return session_journal_path_by_safe_id(
          scrivel_json_string(snapshot, "book_root", book_root),
          safe_session_id(scrivel_json_string(snapshot, "session_id", name)), scope.archived);
    };
  auto reads = co_await read_stored_sessions(book_root, names, scope.archived, journal_path_of);
  json::array out;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto& read = reads[i];
    // `reads` runs parallel to `names`, so names[i] is the directory of reads[i] and supplies the
    // id when the snapshot has none. Both strings are taken out before the snapshot is moved into
    // the record.
    auto session_id = scrivel_json_string(read.snapshot, "session_id", names[i]);
    auto root_of = scrivel_json_string(read.snapshot, "book_root", book_root);
    std::optional<JournalProbe> journal;
    if (scope.detailed) journal = read.journal;
    co_await append_or_pass_over(
        out, session_id,
        session_listing_record_from_parts(session_id, std::move(root_of), nullptr, std::move(read.snapshot),
                                          "sidecar", scope, journal));
  }
  co_return out;
}

platform::Task<json::array> durable_session_listing_records(std::string book_root, bool detailed) {
  co_return co_await durable_session_listing_records_at(std::move(book_root), {.detailed = detailed});
}

platform::Task<json::array> durable_archived_session_listing_records(std::string book_root, bool detailed) {
  co_return co_await durable_session_listing_records_at(std::move(book_root),
                                                        {.archived = true, .detailed = detailed});
}

// With no book root the store is not read and only live bindings are considered. A session both
// stored and live appears once, as its stored record, which carries no binding.
platform::Task<json::array> session_listing_records(Daemon& daemon, std::string book_root, bool detailed) {
  json::array out;
  std::set<std::string, std::less<>> seen;
  if (!book_root.empty()) {
    for (auto& record : co_await durable_session_listing_records(book_root, detailed)) {
      // The id is taken before the record is moved on the next line. Records without one are still
      // listed but cannot hide a live session.
      if (auto id = string_of(record, "session_id"); !id.empty()) seen.insert(std::move(id));
      out.push_back(std::move(record));
    }
  }
  // Fetched after the store scan, so sessions bound while the scan was suspended are considered
  // too. The local keeps the collection in place while the loop awaits between its items.
  auto bindings = daemon.scrivel_bindings.all();
  for (const auto& binding : bindings) {
    if (!listing_root_matches(book_root, binding->book_root) || seen.contains(binding->session_id)) continue;
    co_await append_or_pass_over(
        out, binding->session_id,
        session_listing_record_from_parts(binding->session_id, binding->book_root, binding,
                                          session_snapshot(*binding, 0), "memory", {.detailed = detailed}));
  }
  co_return out;
}

platform::Task<json::array> archived_session_listing_records(std::string book_root, bool detailed) {
  // Archived sessions come from the store alone, so without a book root there is nothing to list.
  if (book_root.empty()) co_return json::array{};
  co_return co_await durable_archived_session_listing_records(std::move(book_root), detailed);
}

namespace {

// The key of a listing: asks with the same key are answered with the same text.
std::string listing_key(std::string_view book_root, std::string_view scope, std::string_view format) {
  // Scope "active", format "json" and root "/books/tale" give "active\njson\n/books/tale". An
  // empty format leaves an empty middle line, so it shares nothing with "json".
  std::string key(scope);
  key += '\n';
  key += format;
  key += '\n';
  key += book_root;
  return key;
}

// Makes the listing's text: the records are gathered on the loop (the journals' replays and the live
// bindings are the loop's), and the rows, their order and the text are made on the worker pool, which also
// looks up the files' times the rows show.
platform::Task<std::string> make_session_listing(Daemon& daemon, std::string book_root, std::string scope,
                                                 std::string format) {
  json::array records;
  try {
    // Archived listings take listing records for every format, with journal detail unless the
    // format is "json". In the active scope an empty format takes full session records instead.
    if (scope == "archived")
      records = co_await archived_session_listing_records(book_root, format != "json");
    else if (format == "json" || format == "listing")
      records = co_await session_listing_records(daemon, book_root, format == "listing");
    else
      records = co_await session_records(daemon, book_root);
  } catch (const JournalError& e) {
    throw journal_http_error(e);
  }
  // Checked after gathering, so a journal error is reported ahead of an unsupported format. The
  // refusal becomes the failure of the flight and reaches each ask that shares it.
  if (auto refused = session_list_format_error(format)) throw json_error(400, "Bad Request", *refused);
  // The closure owns all it uses because it runs on another thread; it touches neither the daemon
  // nor this frame. It is mutable so that the records can be moved out of it.
  co_return co_await platform::run_blocking([records = std::move(records), book_root = std::move(book_root),
                                             scope = std::move(scope), format = std::move(format)]() mutable {
    json::value body;
    // "json" answers with a bare array, the other formats with an object around the sessions. Only
    // the two row formats are sorted; full records keep the order in which they were gathered.
    if (format == "json")
      body = sorted_rows(records, compact_session_listing_row);
    else if (format == "listing")
      body = session_list("scrivel-session-listing", scope, book_root,
                          sorted_rows(records, session_listing_row));
    else
      body = session_list("scrivel-session-list", scope, book_root, std::move(records));
    return json::write_pretty(body);
  });
}

}  // namespace

// One listing being made, and what it came to.
struct SessionListingFlight {
  // Waiting asks test this rather than the event alone, so an ask that reaches its wait after the
  // notification does not sleep on.
  bool done = false;
  // Null until the listing succeeds, and still null if it fails. Being shared and const, one text
  // serves every waiting ask without a copy.
  std::shared_ptr<const std::string> text;
  std::exception_ptr failure;
  platform::Event finished;
};

// By key: the listing being made, and the one that the asks which came while it was being made wait for.
// That one begins when the first ends, so every answer is made after its ask arrived, and any number of
// asks at once cost at most two listings.
struct SessionListingFlights {
  // An entry here means that a runner is at work on the key. New asks for the key then join `next`
  // instead of starting another runner.
  std::map<std::string, std::shared_ptr<SessionListingFlight>, std::less<>> running;
  std::map<std::string, std::shared_ptr<SessionListingFlight>, std::less<>> next;
  std::map<std::string, std::size_t, std::less<>> asks;  // the asks waiting for either
};

std::size_t session_listing_asks_waiting(const Daemon& daemon, std::string_view book_root,
                                         std::string_view scope, std::string_view format) {
  // The maps are created by the first ask. A key's count is erased when it falls to zero, so a
  // missing entry also means that no ask waits.
  if (!daemon.session_listings) return 0;
  const auto& asks = daemon.session_listings->asks;
  auto it = asks.find(listing_key(book_root, scope, format));
  return it == asks.end() ? 0 : it->second;
}

namespace {

// Makes the listings of `key` one after another while asks wait for them: `flight`, then the one the asks
// that came meanwhile wait for, if any. Every flight it takes on ends done, with its text or its failure, a
// cancel too, so no ask waits for one that will never be made.
platform::Task<void> run_session_listings(Daemon& daemon, std::shared_ptr<SessionListingFlights> flights,
                                          std::string key, std::shared_ptr<SessionListingFlight> flight,
                                          std::string book_root, std::string scope, std::string format) {
  while (flight) {
    // Cancelled (the daemon stopping): this flight and the one waiting after it end with the cancel.
    auto settle = platform::defer([&] {
      auto cancelled = std::make_exception_ptr(platform::CancelledError());
      // The flight in `next` has no runner of its own, so it must be ended here with the running
      // one. Erasing both entries leaves the key free for a later ask to start afresh.
      for (auto* map : {&flights->running, &flights->next}) {
        auto it = map->find(key);
        if (it == map->end()) continue;
        it->second->done = true;
        it->second->failure = cancelled;
        it->second->finished.notify_all();
        map->erase(it);
      }
    });
    std::optional<std::string> text;
    auto failure = co_await platform::failure_of([&]() -> platform::Task<void> {
      // The hook runs before each listing and can hold it back, as the flight test does. If it
      // throws, the listing fails like any other.
      if (daemon.before_session_listing) co_await daemon.before_session_listing(key);
      text = co_await make_session_listing(daemon, book_root, scope, format);
    });
    // From here to the end of the pass nothing suspends, so other asks see the change of flights
    // as one step. Without the dismissal the cleanup would run at the end of this pass, after the
    // next flight has moved to `running`, and would end that flight with a cancel before it was
    // made.
    settle.dismiss();
    if (text) flight->text = std::make_shared<const std::string>(std::move(*text));
    flight->failure = failure;
    flight->done = true;
    flight->finished.notify_all();
    flights->running.erase(key);
    flight = nullptr;
    if (auto it = flights->next.find(key); it != flights->next.end()) {
      // The flight is moved out before its entry is erased, then put under `running`, so asks that
      // arrive during its making open a new `next` rather than join it.
      flight = std::move(it->second);
      flights->next.erase(it);
      flights->running[key] = flight;
    }
  }
}

// The text of a listing made after this ask arrived, shared with the asks that wait for the same one.
platform::Task<std::shared_ptr<const std::string>> shared_session_listing(Daemon& daemon,
                                                                          std::string book_root,
                                                                          std::string scope,
                                                                          std::string format) {
  if (!daemon.session_listings) daemon.session_listings = std::make_shared<SessionListingFlights>();
  // This copy keeps the maps alive for as long as the ask lasts, including for the cleanup below.
  auto flights = daemon.session_listings;
  auto key = listing_key(book_root, scope, format);
  ++flights->asks[key];
  // Runs on every way out, a failure or a cancel included, so the count does not outlive the ask.
  // It is declared after `flights` and `key`, and so runs before they are destroyed.
  auto leave = platform::defer([&] {
    if (--flights->asks[key] == 0) flights->asks.erase(key);
  });
  std::shared_ptr<SessionListingFlight> flight;
  if (flights->running.contains(key)) {
    // The lookup creates an empty entry, and the first ask to find it empty fills it. Twelve asks
    // at once thus give one running flight and one next flight shared by eleven. No runner is
    // started here: the one at work takes this flight up when it finishes.
    auto& waiting = flights->next[key];
    if (!waiting) waiting = std::make_shared<SessionListingFlight>();
    flight = waiting;
  } else {
    flight = std::make_shared<SessionListingFlight>();
    // Registered before the runner starts, so an ask that arrives once it suspends finds the key
    // taken.
    flights->running[key] = flight;
    auto run = run_session_listings(daemon, flights, key, flight, std::move(book_root), std::move(scope),
                                    std::move(format));
    // Made apart from the ask that began it, so its client going away ends none of the others' answers;
    // without the server's group (a daemon driven by its handler alone) the ask makes it itself.
    if (auto* group = daemon.group())
      group->spawn_ignoring_failure(std::move(run));
    else
      co_await std::move(run);
  }
  while (!flight->done) co_await flight->finished.wait();
  // Every ask that waited on this flight gets the same exception; the text is null in that case
  // and must not be returned.
  if (flight->failure) std::rethrow_exception(flight->failure);
  co_return flight->text;
}

}  // namespace

// The scope is refused before any flight is joined, while the format is refused inside the making.
// The text is awaited before the status is written, so a failed listing can still be answered with
// an error status. `text` holds the shared string until the write has ended.
platform::Task<void> scrivel_list_sessions(Daemon& daemon, internal::httpx::Request& request,
                                           internal::httpx::ResponseWriter& writer) {
  auto book_root = request_string(request, "book_root", "");
  auto format = request_string(request, "format", "");
  auto scope = request_string(request, "scope", "active");
  if (auto refused = session_list_scope_error(scope)) throw json_error(400, "Bad Request", *refused);
  auto text =
      co_await shared_session_listing(daemon, std::move(book_root), std::move(scope), std::move(format));
  writer.header.set("Content-Type", "application/json");
  writer.write_header(200, "OK");
  co_await writer.write(*text);
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
