#pragma once
// GET /v1/code/sessions: the coding sessions of a book, active or archived, as full session records, as
// display rows (title, times, workspace, counts, links) or as compact rows (id, title, time). Stored sessions
// come from a scan of the store directory (its direct child directories, in directory order), then the
// sessions held only in memory. A session journal that does not replay fails the whole listing: damage is
// reported rather than a session hidden.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/records.hpp"

namespace scrivel {

class Daemon;

// Which store a listing reads and how much, named at the call (`{.archived = true, .detailed = detailed}`).
struct SessionListingScope {
  bool archived = false;  // the archived store, else the active one
  bool detailed = false;  // counts read from the journal, else taken from the snapshot
};

// The listing record of a session; a detailed one reads the journal for its counts (as `journal` found it
// when given, else probed anew), any other takes them from the snapshot.
platform::Task<platform::json::object> session_listing_record_from_parts(
    std::string session_id, std::string book_root, std::shared_ptr<const ScrivelSessionBinding> binding,
    platform::json::value snapshot, std::string source, SessionListingScope scope,
    std::optional<JournalProbe> journal = std::nullopt);

platform::json::object session_listing_row(const platform::json::value& record);
platform::json::object compact_session_listing_row(const platform::json::value& record);
// Negative when row a is listed first: newest first, rows without a time last, then by title and id
// (shorter text first, then by UTF-16 code units).
int compare_session_listing_rows(const platform::json::value& a, const platform::json::value& b);
int compare_session_listing_labels(const platform::json::value& a, const platform::json::value& b);

std::string session_listing_title(const platform::json::value& record);
std::string compact_session_listing_title(const platform::json::value& record);
std::string session_listing_custom_title(const platform::json::value& record);
std::string session_listing_first_user_prompt(const platform::json::value& record);
std::string session_listing_last_message(const platform::json::value& record);
std::string session_listing_last_command_id(const platform::json::value& record);
// The trimmed first line cut to 80 code points, "..." added when it went on.
std::string session_listing_trim_title(std::string_view text);
std::string session_listing_workspace_name(std::string_view book_root);
platform::json::value session_listing_updated_at(const platform::json::value& record);
std::optional<std::int64_t> session_listing_updated_at_millis(const platform::json::value& record);
std::optional<std::int64_t> session_listing_latest_storage_mtime(const platform::json::value& record);
platform::json::value session_listing_updated_at_ms(const platform::json::value& record);

// The two refusals' bodies; none for an accepted scope ("active", "archived") or format ("", "json",
// "listing").
std::optional<platform::json::object> session_list_scope_error(std::string_view scope);
std::optional<platform::json::object> session_list_format_error(std::string_view format);

platform::Task<platform::json::array> durable_session_listing_records_at(std::string book_root,
                                                                         SessionListingScope scope);
platform::Task<platform::json::array> durable_session_listing_records(std::string book_root, bool detailed);
platform::Task<platform::json::array> durable_archived_session_listing_records(std::string book_root,
                                                                               bool detailed);
// Stored sessions of the active store, then live sessions of the same suite not found there.
platform::Task<platform::json::array> session_listing_records(Daemon& daemon, std::string book_root,
                                                              bool detailed);
platform::Task<platform::json::array> archived_session_listing_records(std::string book_root, bool detailed);

// GET /v1/code/sessions?book_root=...&scope=...&format=... Asks for one book, scope and format share a
// listing: one that arrives while a listing is being made waits for the next, made once that one ends and
// shared by every ask that came meanwhile. The listing's rows and text are made on the worker pool.
platform::Task<void> scrivel_list_sessions(Daemon& daemon, internal::httpx::Request& request,
                                           internal::httpx::ResponseWriter& writer);
// How many asks wait for a listing of that book, scope and format (made or to be made).
std::size_t session_listing_asks_waiting(const Daemon& daemon, std::string_view book_root,
                                         std::string_view scope, std::string_view format);

}  // namespace scrivel
