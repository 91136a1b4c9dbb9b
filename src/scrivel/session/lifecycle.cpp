/*
 * Carries a lifecycle request from its JSON body to the disk and back to a result document.
 * manage_session reads the body, manage_session_response checks it, takes the session's lock and
 * hands over to one action. The action matches the requested id against the stored snapshot before
 * it changes storage, and a refusal leaves as an exception raised by session_management_error. The
 * actions take no lock of their own, so a new caller must hold the session's lock around them.
 * Archive and delete drop the live binding last, so a failed storage step leaves it in place.
 */
#include "scrivel/session/lifecycle.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/text/utf.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/intake/command_intake.hpp"
#include "scrivel/journal/book_folder.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/locked_file.hpp"
#include "scrivel/read_model/book_request.hpp"
#include "scrivel/session/snapshot.hpp"
#include "scrivel/session/store.hpp"
#include "trelmont/errno/errno.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"
#include "trelmont/uuid/uuid.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: the daemon, which
// outlives its server, and the request and the writer the server owns while it awaits its handler (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace scrivel {

namespace json = platform::json;

namespace {

// Counted in UTF-16 units after trimming, not in bytes: a character outside the BMP uses two of
// the 160.
constexpr std::size_t kMaxTitleUnits = 160;
// A session's snapshot is read up to the bound of its kind; a larger one is not this program's.
constexpr std::uint64_t kMostSnapshotBytes = trelmont::fsx::bounds::kSessionRecordBytes;

// A symbolic link falls under Other even when it points at a directory, which is what keeps linked
// folders from counting as records.
enum class EntryKind : std::uint8_t { Absent, Directory, Other };

// What lies at the path itself, links not followed; a failed test counts as absent.
platform::Task<EntryKind> entry_kind(std::string path) {
  co_return co_await platform::run_blocking([path] {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return EntryKind::Absent;
    return S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
  });
}

// Answers a path outside the store with the same 404 as a missing session. The id is only echoed
// in the metadata, so a caller may pass the safe id instead.
void require_in_store(std::string_view book_root, std::string_view dir, bool archived,
                      std::string_view session_id) {
  if (!session_dir_is_in_store(book_root, dir, archived))
    session_management_error(404, "Not Found", "Scrivel session not found", session_id);
}

// Whether the folder `safe_id` of the checked store holds the session: its snapshot, read beneath the
// folder's own checked descriptor, names exactly `session_id`. A refused folder raises BookFolderRefused.
// Blocking.
bool store_holds_session(const trelmont::fsx::PrivateFolder& store, const std::string& safe_id,
                         const std::string& snapshot_name, std::string_view session_id) {
  // Failures here fall into two groups: a refused folder travels on as its own exception, while a
  // missing folder, an unreadable file or malformed JSON ends as false and becomes the caller's
  // 404.
  try {
    auto session = book_folder_child(store, safe_id);
    auto file = open_in_book_folder(session, snapshot_name, O_RDONLY);
    auto record = json::parse(
        trelmont::fsx::read_descriptor(file.fd(), session.full(snapshot_name), kMostSnapshotBytes));
    const auto* object = record.if_object();
    const auto* id = object ? object->if_contains("session_id") : nullptr;
    // The whole id is compared because folder names are not unique to an id: "a/b" and "a:b" both
    // map to "a_b", and the snapshot tells whose folder it is.
    return id != nullptr && id->is_string() && id->get_string() == session_id;
  } catch (const BookFolderRefused&) {
    // This handler has to stay ahead of the broader one, so that a refusal is passed on and not
    // reported as a plain mismatch.
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Never returns, so callers write it as a bare statement after a failed check and the code below
// may rely on that check having passed.
void session_management_error(std::int32_t status, std::string reason, std::string_view message,
                              std::string_view session_id) {
  json::object metadata{{"session_id", session_id}};
  scrivel_refuse(status, std::move(reason), message, &metadata);
}

// The fields follow those of record_head in the order they are assigned here, and the serialized
// text keeps that order, so moving a line changes the answer's bytes. Archive, restore and delete
// pass an empty title.
json::object session_management_result(std::string_view action, std::string_view session_id,
                                       std::string_view title, SessionRecordPlace place) {
  auto out = record_head("scrivel-session-lifecycle-result");
  out["action"] = action;
  out["session_id"] = session_id;
  out["title"] = title;
  out["archived"] = place.archived;
  out["deleted"] = place.deleted;
  return out;
}

// Takes the uuid and the time as arguments and reads no clock or random source, so equal inputs
// give an equal event.
json::object session_rename_event(std::string_view session_id, std::string_view title, std::string_view uuid,
                                  std::int64_t now_ms) {
  json::object event;
  event["id"] = "scrivel-session-rename-" + std::string(uuid);
  event["kind"] = "session.renamed";
  event["event"] = "session.renamed";
  event["lane"] = "session";
  event["status"] = "done";
  event["session_id"] = session_id;
  event["command_id"] = "";
  event["client_turn_id"] = "";
  event["created_at"] = now_ms;
  event["title"] = "Session renamed";
  event["detail"] = title;
  return event;
}

std::string rename_uuid(std::uint64_t first, std::uint64_t second) {
  // Clears the top nibble of the low 16 bits, then sets it to 4: a draw ending in 0xABCD becomes
  // 0x4BCD, the third group of the text.
  first = (first & ~std::uint64_t{0xF000}) | std::uint64_t{0x4000};
  // The top nibble of the second half is replaced as a whole, so a draw starting with 0xF or 0x3
  // starts with 0x8 afterwards. The other 60 bits stay as drawn.
  second = (second & ~(std::uint64_t{0xF} << 60)) | (std::uint64_t{0x8} << 60);
  return trelmont::uuid::Uuid{first, second}.to_string();
}

// The checks run from cheap to costly: the path first, then the kind of entry, and the snapshot is
// loaded only for a real directory. The strings are taken by value because the coroutine uses them
// again after it has been suspended.
platform::Task<bool> session_record_matches(std::string book_root, std::string session_id,
                                            std::string safe_id, bool archived) {
  auto dir = session_dir_by_safe_id(book_root, safe_id, archived);
  if (!session_dir_is_in_store(book_root, dir, archived)) co_return false;
  if (co_await entry_kind(dir) != EntryKind::Directory) co_return false;
  auto snapshot = co_await load_session_snapshot_from_store(book_root, safe_id, archived);
  const auto* object = snapshot.if_object();
  const auto* id = object ? object->if_contains("session_id") : nullptr;
  co_return id != nullptr && id->is_string() && id->get_string() == session_id;
}

platform::Task<std::string> require_session_record(std::string book_root, std::string session_id,
                                                   bool archived) {
  // The mapping to a safe id can merge ids, so the result may be used as a folder name only once
  // the match below has confirmed the owner.
  auto safe_id = safe_session_id(session_id);
  if (!co_await session_record_matches(book_root, session_id, safe_id, archived))
    session_management_error(404, "Not Found", "Scrivel session not found", session_id);
  co_return safe_id;
}

// Expects a safe id whose record the caller has already matched; ownership is not looked at again
// here. The target store is the opposite of from_archived.
platform::Task<void> move_session_record(std::string book_root, std::string safe_id, bool from_archived) {
  auto from = session_dir_by_safe_id(book_root, safe_id, from_archived);
  auto to = session_dir_by_safe_id(book_root, safe_id, !from_archived);
  require_in_store(book_root, from, from_archived, safe_id);
  require_in_store(book_root, to, !from_archived, safe_id);
  // Both stores are book folders: the destination is looked at and the session folder moved beneath the
  // descriptors that were checked, never through a path again.
  auto from_store = co_await book_folder(trelmont::pathx::dirname(from), false);
  auto to_store = co_await book_folder(trelmont::pathx::dirname(to), true);
  const bool moved = co_await platform::run_blocking([&] {
    // Asked beforehand because a plain POSIX rename can succeed over an empty directory, so its
    // error codes alone need not reveal one.
    if (to_store.contains(safe_id)) return false;
    try {
      from_store.move_to(safe_id, to_store);
    } catch (const platform::OsError& e) {
      // These two codes mean that the destination was filled after the look above; they give the
      // same conflict, while other errors pass through unchanged.
      if (e.code() == EEXIST || e.code() == ENOTEMPTY) return false;
      throw;
    }
    return true;
  });
  // The blocking step hands back just a flag, and the refusal is raised here. Its metadata carries
  // the safe id, so for "a/b" the answer names "a_b".
  if (!moved)
    session_management_error(409, "Conflict", "A Scrivel session record already exists at the destination",
                             safe_id);
}

void require_idle_session(const Daemon& daemon, std::string_view session_id) {
  auto binding = daemon.scrivel_bindings.find(std::string(session_id));
  // A session without a binding counts as idle. Either condition is enough to refuse: a running
  // service with no active command, or an active command with no service.
  if (binding && (binding->runtime_service_running || !binding->active_command_id.empty()))
    session_management_error(409, "Conflict",
                             "This Scrivel session is still running; stop it before changing its storage",
                             session_id);
}

// Works on the active store, so an archived session gets a 404 until it is restored. There is no
// idle check, and a busy session may be renamed.
platform::Task<json::object> rename_session(Daemon& daemon, std::string session_id, std::string book_root,
                                            std::string title) {
  auto safe_id = co_await require_session_record(book_root, session_id, false);
  // Two statements fix which draw becomes the first half; as arguments of one call their order of
  // evaluation would be left open by C++.
  auto first = daemon.uuid_source->uint64();
  auto second = daemon.uuid_source->uint64();
  auto event = session_rename_event(session_id, title, rename_uuid(first, second), daemon.clock->now());
  // The journal entry comes first: if the append throws, neither the live title nor the snapshot
  // has changed.
  co_await append_session_journal(book_root, session_id, "event", std::move(event));
  if (auto binding = daemon.scrivel_bindings.find(session_id)) binding->custom_title = title;
  auto snapshot = co_await load_session_snapshot_from_store(book_root, safe_id, false);
  // Read again after the append so that the snapshot's journal_sequence covers the rename itself:
  // one command plus this event gives 2.
  auto records =
      co_await read_session_journal_path(session_journal_path_by_safe_id(book_root, safe_id, false));
  auto updated = json_object_with_field(snapshot, "custom_title", json::value(title));
  updated = json_object_with_field(updated, "journal_sequence", json::value(journal_last_sequence(records)));
  co_await write_locked_file(session_snapshot_path_by_safe_id(book_root, safe_id, false),
                             json::write_pretty(updated));
  co_return session_management_result("rename", session_id, title, {});
}

platform::Task<json::object> archive_session(Daemon& daemon, std::string session_id, std::string book_root) {
  // Comes before the lookup, so a busy session is answered with 409 even if its record is missing.
  require_idle_session(daemon, session_id);
  auto safe_id = co_await require_session_record(book_root, session_id, false);
  co_await move_session_record(book_root, safe_id, false);
  // Reached only after the move succeeded; a conflict at the destination leaves the binding
  // untouched.
  daemon.scrivel_bindings.erase(session_id);
  co_return session_management_result("archive", session_id, "", {.archived = true});
}

// Needs no daemon, since it neither checks nor changes a binding. Just the archived copy is
// matched; an active copy shows up later, as the move's conflict.
platform::Task<json::object> restore_session(std::string session_id, std::string book_root) {
  auto safe_id = co_await require_session_record(book_root, session_id, true);
  co_await move_session_record(book_root, safe_id, true);
  co_return session_management_result("restore", session_id, "", {});
}

platform::Task<json::object> scrivel_delete_session(Daemon& daemon, std::string session_id,
                                                    std::string book_root) {
  require_idle_session(daemon, session_id);
  auto safe_id = safe_session_id(session_id);
  bool archived = false;
  // The active store wins when both hold the session, so a first delete removes the active copy
  // and a second one the archived copy. A miss here is not yet a 404, which is why
  // require_session_record is not used.
  if (!co_await session_record_matches(book_root, session_id, safe_id, false)) {
    if (!co_await session_record_matches(book_root, session_id, safe_id, true))
      session_management_error(404, "Not Found", "Scrivel session not found", session_id);
    archived = true;
  }
  auto dir = session_dir_by_safe_id(book_root, safe_id, archived);
  require_in_store(book_root, dir, archived, session_id);
  // The store is a book folder: one behind a link on the way is refused, not emptied. The session's folder
  // is checked again beneath it, and removed from it entry by entry, each reached from the descriptor above
  // it without following a link: a folder swapped meanwhile leads nothing outside the store.
  auto store = co_await book_folder(trelmont::pathx::dirname(dir), false);
  // Reduced to its bare name because the file is opened relative to the session folder's
  // descriptor, not through the full path.
  const std::string snapshot_name(
      trelmont::pathx::basename(session_snapshot_path_by_safe_id(book_root, safe_id, archived)));
  const bool removed = co_await platform::run_blocking([&] {
    // The earlier match went through paths and other work may have run since, so ownership is
    // confirmed once more in the same blocking call that removes the tree.
    if (!store_holds_session(store, safe_id, snapshot_name, session_id)) return false;
    store.remove_tree(safe_id);
    return true;
  });
  if (!removed) session_management_error(404, "Not Found", "Scrivel session not found", session_id);
  daemon.scrivel_bindings.erase(session_id);
  co_return session_management_result("delete", session_id, "", {.archived = archived, .deleted = true});
}

platform::Task<json::object> manage_session_response(Daemon& daemon, std::string session_id,
                                                     json::value body) {
  // Body fields that are missing or not strings read as the empty default, so the body [] is
  // refused below for its missing book_root and a title of 7 counts as empty.
  auto action = scrivel_json_string(body, "action", "");
  auto book_root = scrivel_json_string(body, "book_root", "");
  if (platform::utf::is_blank(session_id) || platform::utf::is_blank(book_root))
    session_management_error(400, "Bad Request", "session_id and book_root are required", session_id);
  // A relative root would put the store under the daemon's working directory.
  if (!book_root_is_absolute(book_root))
    session_management_error(400, "Bad Request", "Scrivel book_root must be an absolute path", session_id);
  std::string title;
  if (action == "rename") {
    // Trimmed before it is measured and stored, so surrounding whitespace neither counts towards
    // the limit nor reaches the journal.
    title = platform::utf::trimmed(scrivel_json_string(body, "title", ""));
    if (title.empty())
      session_management_error(400, "Bad Request", "A non-empty session title is required", session_id);
    if (platform::utf::utf16_length(title) > kMaxTitleUnits)
      session_management_error(400, "Bad Request", "Session titles may not exceed 160 characters",
                               session_id);
  } else if (action != "archive" && action != "restore" && action != "delete") {
    // Names are compared exactly, so "Rename" ends here. This branch is also what lets the
    // dispatch below treat whatever remains as a delete.
    session_management_error(400, "Bad Request", "Unsupported Scrivel session lifecycle action", session_id);
  }
  // Taken after validation, so a malformed request does not wait for a running action. The guard
  // lives in the coroutine frame and holds the lock until the awaited action has ended.
  auto guard = co_await daemon.session_locks.lock(session_id);
  if (action == "rename") co_return co_await rename_session(daemon, session_id, book_root, std::move(title));
  if (action == "archive") co_return co_await archive_session(daemon, session_id, book_root);
  if (action == "restore") co_return co_await restore_session(session_id, book_root);
  // Delete is the fall-through: a new action accepted above needs its own branch before this line,
  // or it would remove the session.
  co_return co_await scrivel_delete_session(daemon, session_id, book_root);
}

platform::Task<void> manage_session(Daemon& daemon, internal::httpx::Request& request,
                                    internal::httpx::ResponseWriter& writer, std::string session_id) {
  auto body = co_await read_json_body(request, "Invalid JSON body for Scrivel session lifecycle");
  // Nothing has been written to the writer yet, so an exception from an action leaves before a
  // success answer is begun.
  auto result = co_await manage_session_response(daemon, std::move(session_id), std::move(body));
  co_await write_json_answer(writer, json::write_pretty(result));
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
