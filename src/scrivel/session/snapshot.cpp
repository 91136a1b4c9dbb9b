/*
 * Turns a live session binding into its session.json document, and reads such documents back from
 * the active or archived store. A load goes from a safe id to a path, a presence check, a bounded
 * read and a parse; a failure on the way becomes a placeholder document. Blocking functions do the
 * file work, and coroutines send them to the worker pool. The restore methods feed stored data
 * back into a binding: the first prompt from the journal, the title and model from the snapshot.
 */
#include "scrivel/session/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/jsonx/record.hpp"
#include "platform/utf.hpp"
#include "scrivel/journal/book_folder.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/locked_file.hpp"
#include "scrivel/journal/record_forms.hpp"
#include "scrivel/session/store.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

// The snapshot's forms (a named namespace: a declared form's name is a variable of its own).
namespace scrivel::snapshot_forms {

// Where a session's two files are.
struct Storage {
  std::string session_json;
  std::string journal_jsonl;

  platform::json::value to_json() const;
};

// session.json: the binding's durable echo at a journal sequence.
struct SessionSnapshot {
  std::string kind = "scrivel-session-snapshot";
  std::string protocol = "scrivel.v1";
  std::string owner = "tarnwick";
  std::string session_id;
  std::string book_root;
  std::string workspace_id;
  std::string workspace_name;
  // restore_session_metadata reads this and custom_title back through the same member pointers, so
  // a key renamed in the form below changes both writing and reading.
  std::string model;
  std::int32_t command_count = 0;
  std::string first_user_prompt;
  std::string custom_title;
  std::string last_command_id;
  std::int64_t last_updated = 0;
  std::int32_t journal_sequence = 0;
  Storage storage;
};

// What stands in for a snapshot that could not be loaded, and why.
struct MissingSnapshot {
  // The same kind as a real snapshot, so load_status, which SessionSnapshot lacks, is what tells
  // the two apart.
  std::string kind = "scrivel-session-snapshot";
  std::string protocol = "scrivel.v1";
  std::string owner = "tarnwick";
  std::string session_id;  // the safe id
  std::string book_root;
  std::string load_status;
  Storage storage;
};

}  // namespace scrivel::snapshot_forms

namespace internal::jsonx {

JSONX_RECORD_FORM(scrivel::snapshot_forms::Storage, field("session_json", &R::session_json),
                  field("journal_jsonl", &R::journal_jsonl));
JSONX_RECORD_FORM(scrivel::snapshot_forms::SessionSnapshot, field("kind", &R::kind),
                  field("protocol", &R::protocol), field("owner", &R::owner),
                  field("session_id", &R::session_id), field("book_root", &R::book_root),
                  field("workspace_id", &R::workspace_id), field("workspace_name", &R::workspace_name),
                  field("model", &R::model), field("command_count", &R::command_count),
                  field("first_user_prompt", &R::first_user_prompt), field("custom_title", &R::custom_title),
                  field("last_command_id", &R::last_command_id), field("last_updated", &R::last_updated),
                  field("journal_sequence", &R::journal_sequence), field("storage", &R::storage));
JSONX_RECORD_FORM(scrivel::snapshot_forms::MissingSnapshot, field("kind", &R::kind),
                  field("protocol", &R::protocol), field("owner", &R::owner),
                  field("session_id", &R::session_id), field("book_root", &R::book_root),
                  field("load_status", &R::load_status), field("storage", &R::storage));

}  // namespace internal::jsonx

namespace scrivel::snapshot_forms {

JSONX_RECORD_WRITERS(Storage)

}  // namespace scrivel::snapshot_forms

namespace json = platform::json;
using platform::Task;

namespace scrivel {

namespace {

// Strips blanks from both ends. For " R1 " first is 1 and the last kept index is 2, so substr(1,
// 2) gives "R1". Wholly blank text returns early, which keeps npos out of the length arithmetic.
std::string trimmed(std::string_view text) {
  constexpr std::string_view space = "\t\n\r ";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// Null stands for three cases alike: not an object, no such key, or a value that is not a string.
// The pointer leads into value and is good only while that lives unchanged.
const boost::json::string* string_member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(key);
  return member == nullptr ? nullptr : member->if_string();
}

// The snapshot's text as a reader of the sidecar file takes it (see locked_file.hpp), blocking: none for a
// missing file, one that is not UTF-8, or one in a refused book folder (book_folder.hpp: noted for the
// log); raises for other failures and for a file past the bound of a session's record.
std::optional<std::string> read_snapshot_text(const std::string& path) {
  // Declared outside the try so that the open descriptor outlives the folder handle, which goes
  // out of scope once the file is open.
  trelmont::fsx::File file;
  try {
    auto folder = open_book_folder(trelmont::pathx::dirname(path), false);
    file = open_in_book_folder(folder, std::string(trelmont::pathx::basename(path)), O_RDONLY);
  } catch (const platform::OsError& e) {
    if (e.code() == ENOENT) return std::nullopt;
    throw;
  } catch (const BookFolderRefused&) {
    return std::nullopt;
  }
  // The size comes from the open descriptor, not the path, so it belongs to the very file that is
  // read below.
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) throw platform::OsError(errno, "fstat", path);
  constexpr std::uint64_t bound = trelmont::fsx::bounds::kConversationFileBytes;
  if (static_cast<std::uint64_t>(st.st_size) > bound)
    throw JournalError("Scrivel durable file is too large to read: " + path);
  if (st.st_size == 0) return std::string();
  // Never more than the bound is taken in, should the file grow meanwhile.
  auto bytes = trelmont::fsx::read_descriptor(file.fd(), path, bound);
  if (!platform::utf::is_valid(bytes)) return std::nullopt;
  return bytes;
}

// access(F_OK), as trelmont::fsx::exists, with a failure taken as absence.
bool snapshot_present(const std::string& path) {
  // A path holding a NUL is turned down first, because access would see c_str() end there and test
  // a shorter path.
  return path.find('\0') == std::string::npos && ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

std::string session_custom_title(const json::value& parts, const json::array& journal_records) {
  // The objects are kept in locals: the member pointers point into them.
  const json::value snapshot = json_object_field_or_empty(parts, "snapshot");
  const json::value binding = json_object_field_or_empty(parts, "binding");
  const auto* stored = string_member(snapshot, "custom_title");
  // Only a null pointer moves on to the binding. A stored "" is a found string and keeps the title
  // empty, whereas a number such as 3 counts as not stored.
  if (stored == nullptr) stored = string_member(binding, "custom_title");
  auto title = stored == nullptr ? std::string() : trimmed(std::string_view(stored->data(), stored->size()));
  for (const auto& event : journal_entries(journal_records, "event")) {
    if (journal_forms::text_of<&EventHead::kind>(event) != "session.renamed") continue;
    auto detail = trimmed(journal_forms::text_of<&EventHead::detail>(event));
    // Later renames overwrite earlier ones and blank ones are skipped: details " R1 ", "R2" and "
    // " leave "R2".
    if (!detail.empty()) title = std::move(detail);
  }
  return title;
}

// session_id keeps the binding's own form, such as "a/b", while the storage paths use the
// directory name made from it, "a_b".
json::value session_snapshot(const ScrivelSessionBinding& binding, std::int32_t journal_sequence) {
  snapshot_forms::SessionSnapshot out;
  out.session_id = binding.session_id;
  out.book_root = binding.book_root;
  out.workspace_id = binding.workspace_id;
  out.workspace_name = binding.workspace_name;
  out.model = binding.model;
  out.command_count = binding.command_count;
  out.first_user_prompt = binding.first_user_prompt;
  out.custom_title = binding.custom_title;
  out.last_command_id = binding.last_command_id;
  out.last_updated = binding.last_updated;
  out.journal_sequence = journal_sequence;
  out.storage = {session_snapshot_path(binding.book_root, binding.session_id),
                 session_journal_path(binding.book_root, binding.session_id)};
  return internal::jsonx::write_record(out);
}

json::object missing_session_snapshot(std::string_view book_root, std::string_view safe_id,
                                      std::string_view snapshot_path, std::string_view load_status) {
  snapshot_forms::MissingSnapshot out;
  out.session_id = safe_id;
  out.book_root = book_root;
  out.load_status = load_status;
  out.storage = {std::string(snapshot_path), session_journal_path_by_safe_id(book_root, safe_id)};
  return internal::jsonx::write_record(out).as_object();
}

json::value load_session_snapshot_from_store_blocking(const std::string& book_root,
                                                      const std::string& safe_id, bool archived) {
  auto path = session_snapshot_path_by_safe_id(book_root, safe_id, archived);
  auto placeholder = [&](std::string_view status) -> json::value {
    return missing_session_snapshot(book_root, safe_id, path, status);
  };
  // The only source of "missing". The empty root is tested first, so no file call is made for it.
  // A file that vanishes after this check makes the read return nullopt and is reported as
  // "invalid-json".
  if (book_root.empty() || !snapshot_present(path)) return placeholder("missing");
  std::optional<std::string> text;
  try {
    // Oversized files and failed reads arrive as exceptions and end up like a refused folder or
    // bad UTF-8: no text, hence "invalid-json".
    text = read_snapshot_text(path);
  } catch (const std::exception&) {
    text.reset();
  }
  if (!text) return placeholder("invalid-json");
  try {
    // No shape check follows, so a stored "[1,2]" comes back as an array; callers must not assume
    // an object.
    return json::parse(*text);
  } catch (const json::ParseError&) {
    return placeholder("invalid-json");
  }
}

// The strings are taken by value so that they live in the coroutine frame; the worker's lambda
// refers to them while this coroutine is suspended.
Task<json::value> load_session_snapshot_from_store(std::string book_root, std::string safe_id,
                                                   bool archived) {
  co_return co_await platform::run_blocking(
      [&] { return load_session_snapshot_from_store_blocking(book_root, safe_id, archived); });
}

namespace {

// The order matters: the journal path may depend on the snapshot, and the probe needs the path.
// With an empty journal_path_of the path stays "".
StoredSessionRead read_stored_session_blocking(
    const std::string& book_root, const std::string& safe_id, bool archived,
    const std::function<std::string(const json::value&)>& journal_path_of) {
  StoredSessionRead out;
  out.snapshot = load_session_snapshot_from_store_blocking(book_root, safe_id, archived);
  if (journal_path_of) out.journal_path = journal_path_of(out.snapshot);
  out.journal = probe_session_journal(out.journal_path);
  return out;
}

}  // namespace

Task<std::vector<std::string>> stored_session_ids(std::string book_root, bool archived) {
  auto root = session_store_root(book_root, archived);
  // The store is a book folder: listed through the descriptor that was checked, a link never followed.
  auto names = co_await platform::run_blocking([&] {
    std::vector<std::string> out;
    try {
      auto store = open_book_folder(root, false);
      for (auto& name : store.names()) {
        struct stat st{};
        if (::fstatat(store.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
          out.push_back(std::move(name));
      }
    } catch (const platform::Error&) {
      out.clear();  // a store that is not there, or a refused one (noted for the log)
    }
    // In the order a listing of the folder gives (trelmont::fsx::DirectoryEntry).
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
      return trelmont::fsx::compare_entry_text(a, b) < 0;
    });
    return out;
  });
  co_await log_book_folder_refusals();
  co_return names;
}

Task<std::vector<StoredSessionRead>> read_stored_sessions(std::string book_root,
                                                          std::vector<std::string> safe_ids, bool archived,
                                                          ScanJournalPathOf journal_path_of) {
  // Gives one result per id, in the order of safe_ids; a session that cannot be loaded keeps its
  // slot with a placeholder, so the indexes of both lists match.
  auto read = co_await platform::run_blocking([&] {
    std::vector<StoredSessionRead> out;
    out.reserve(safe_ids.size());
    for (const auto& safe_id : safe_ids) {
      // Left empty when journal_path_of is empty: a lambda around an empty function would count as
      // set and throw std::bad_function_call when called. The captured safe_id is good for this
      // iteration only, and path_of is used within it.
      std::function<std::string(const json::value&)> path_of;
      if (journal_path_of)
        path_of = [&](const json::value& snapshot) { return journal_path_of(snapshot, safe_id); };
      out.push_back(read_stored_session_blocking(book_root, safe_id, archived, path_of));
    }
    return out;
  });
  co_await log_book_folder_refusals();
  co_return read;
}

Task<StoredSessionRead> read_stored_session(std::string book_root, std::string safe_id, bool archived,
                                            JournalPathOf journal_path_of) {
  auto read = co_await platform::run_blocking(
      [&] { return read_stored_session_blocking(book_root, safe_id, archived, journal_path_of); });
  co_await log_book_folder_refusals();
  co_return read;
}

Task<void> ScrivelSessionBinding::restore_first_user_prompt() {
  if (!first_user_prompt.empty() || book_root.empty()) co_return;
  auto records = co_await read_session_journal_records(session_journal_path(book_root, session_id));
  for (const auto& entry : journal_entries(*records, "command")) {
    // Another request may have set the prompt while the journal was read.
    if (!first_user_prompt.empty()) break;
    // An entry without a usable command object passes an empty one. A call may leave the prompt
    // unset, as a cancel command does, and then the loop tries the next entry.
    remember_first_user_prompt(
        internal::jsonx::lenient_field<&journal_forms::CommandRecord::command>(entry).value_or(
            json::object()));
  }
}

Task<void> ScrivelSessionBinding::restore_session_metadata() {
  if (book_root.empty()) co_return;
  using internal::jsonx::lenient_field;
  using snapshot_forms::SessionSnapshot;
  // A placeholder has neither a custom_title nor a model key, so a missing or unreadable snapshot
  // leaves both as they were.
  auto snapshot = co_await load_session_snapshot(book_root, session_id);
  // Tested after the load, not before it, so a title set while the load was pending is kept.
  if (custom_title.empty())
    custom_title = lenient_field<&SessionSnapshot::custom_title>(snapshot).value_or("");
  // A stored model replaces the binding's, even an empty one.
  if (auto stored = lenient_field<&SessionSnapshot::model>(snapshot)) model = std::move(*stored);
}

// Maps the session id to its directory name ("a/b" to "a_b") and reads the active store, since
// archived defaults to false.
Task<json::value> load_session_snapshot(std::string book_root, std::string session_id) {
  co_return co_await load_session_snapshot_from_store(std::move(book_root), safe_session_id(session_id));
}

Task<json::value> load_session_snapshot_by_safe_id(std::string book_root, std::string safe_id) {
  co_return co_await load_session_snapshot_from_store(std::move(book_root), std::move(safe_id));
}

}  // namespace scrivel
