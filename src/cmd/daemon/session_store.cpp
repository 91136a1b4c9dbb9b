#include "cmd/daemon/session_store.hpp"

#include "cmd/daemon/json.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace cmd::daemon {

std::string scrivel_session_store_root(std::string_view book_root, bool archived) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(book_root),
                                             "tarnwick",
                                             archived ? "scrivel/archived/sessions" : "scrivel/sessions");
}

std::string scrivel_sessions_root(std::string_view book_root) {
  return scrivel_session_store_root(book_root, false);
}

std::string scrivel_archived_sessions_root(std::string_view book_root) {
  return scrivel_session_store_root(book_root, true);
}

std::string scrivel_session_dir_by_safe_id(std::string_view book_root, std::string_view safe_id,
                                           bool archived) {
  return trelmont::pathx::join(scrivel_session_store_root(book_root, archived), safe_id);
}

std::string scrivel_session_snapshot_path_by_safe_id(std::string_view book_root, std::string_view safe_id,
                                                     bool archived) {
  return trelmont::pathx::join(scrivel_session_dir_by_safe_id(book_root, safe_id, archived), "session.json");
}

std::string scrivel_session_journal_path_by_safe_id(std::string_view book_root, std::string_view safe_id,
                                                    bool archived) {
  return trelmont::pathx::join(scrivel_session_dir_by_safe_id(book_root, safe_id, archived), "journal.jsonl");
}

bool scrivel_session_dir_is_in_store(std::string_view book_root, std::string_view dir, bool archived) {
  auto root = scrivel_session_store_root(book_root, archived);
  if (dir.size() <= root.size() + 1 || !dir.starts_with(root) || dir[root.size()] != '/') return false;
  auto name = dir.substr(root.size() + 1);
  return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool scrivel_listing_root_matches(std::string_view requested, std::string_view candidate) {
  if (requested.empty() || requested == candidate) return true;
  return scrivel_sessions_root(requested) == scrivel_sessions_root(candidate);
}

std::string scrivel_request_book_root(const internal::httpx::Request& request) {
  return scrivel_request_string(request, "book_root", "");
}

std::string scrivel_book_root(const platform::json::value& body) {
  return scrivel_json_string(body, "book_root", "");
}

}  // namespace cmd::daemon
