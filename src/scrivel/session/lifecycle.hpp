#pragma once
// POST /v1/code/sessions/<id>/lifecycle: rename a stored session (a "session.renamed" journal event, the
// live binding's title, session.json), archive it (its directory moves from the active to the archived
// store), restore it (back again) or delete it (its directory is removed). Every directory acted on is a
// real directory (never a symbolic link) and a direct child of its store root, and it holds the requested
// session: its session.json names exactly that id, so two ids sharing a directory name never touch each
// other's record. Archive and delete refuse a session whose runtime service or turn is busy.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

class Daemon;

// The HttpError whose compact body is {"error": {"code": -1, "message": ..., "metadata": {"session_id"}}}.
[[noreturn]] void session_management_error(std::int32_t status, std::string reason, std::string_view message,
                                           std::string_view session_id);
// Where a lifecycle action left the session's record, named at the call (`{.archived = true}`).
struct SessionRecordPlace {
  bool archived = false;  // in the archived store (for a delete: where it was)
  bool deleted = false;
};
platform::json::object session_management_result(std::string_view action, std::string_view session_id,
                                                 std::string_view title, SessionRecordPlace place);
// The rename event: id "scrivel-session-rename-" + uuid, kind and event "session.renamed", lane "session",
// status "done", the session, empty command and client turn ids, created_at, title "Session renamed",
// detail the new title.
platform::json::object session_rename_event(std::string_view session_id, std::string_view title,
                                            std::string_view uuid, std::int64_t now_ms);
// A version-4 UUID text from two draws: version nibble 4, and the second half begins with the bits 1000.
std::string rename_uuid(std::uint64_t first, std::uint64_t second);

// Whether the store (active or archived) holds the session's record under `safe_id`.
platform::Task<bool> session_record_matches(std::string book_root, std::string session_id,
                                            std::string safe_id, bool archived);
// The safe id of the session's record in that store; raises 404 when there is none.
platform::Task<std::string> require_session_record(std::string book_root, std::string session_id,
                                                   bool archived);
// Moves the record's directory to the other store in one rename; raises 409 (metadata: the safe id) when
// something already lies at the destination.
platform::Task<void> move_session_record(std::string book_root, std::string safe_id, bool from_archived);

// Raises 409 while the session's binding runs a service or an active command.
void require_idle_session(const Daemon& daemon, std::string_view session_id);
platform::Task<platform::json::object> rename_session(Daemon& daemon, std::string session_id,
                                                      std::string book_root, std::string title);
platform::Task<platform::json::object> archive_session(Daemon& daemon, std::string session_id,
                                                       std::string book_root);
platform::Task<platform::json::object> restore_session(std::string session_id, std::string book_root);
platform::Task<platform::json::object> scrivel_delete_session(Daemon& daemon, std::string session_id,
                                                              std::string book_root);
// Validates the body and runs its action under the session's mutex.
platform::Task<platform::json::object> manage_session_response(Daemon& daemon, std::string session_id,
                                                               platform::json::value body);
// The handler: 200 with the result document.
platform::Task<void> manage_session(Daemon& daemon, internal::httpx::Request& request,
                                    internal::httpx::ResponseWriter& writer, std::string session_id);

}  // namespace scrivel
