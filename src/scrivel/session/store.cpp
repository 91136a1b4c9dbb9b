#include "scrivel/session/store.hpp"

#include "scrivel/journal/json.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

std::string session_store_root(std::string_view book_root, bool archived) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(book_root),
                                             "tarnwick",
                                             archived ? "scrivel/archived/sessions" : "scrivel/sessions");
}

std::string sessions_root(std::string_view book_root) { return session_store_root(book_root, false); }

std::string archived_sessions_root(std::string_view book_root) { return session_store_root(book_root, true); }

std::string session_dir_by_safe_id(std::string_view book_root, std::string_view safe_id, bool archived) {
  return trelmont::pathx::join(session_store_root(book_root, archived), safe_id);
}

std::string session_snapshot_path_by_safe_id(std::string_view book_root, std::string_view safe_id,
                                             bool archived) {
  return trelmont::pathx::join(session_dir_by_safe_id(book_root, safe_id, archived), "session.json");
}

std::string session_journal_path_by_safe_id(std::string_view book_root, std::string_view safe_id,
                                            bool archived) {
  return trelmont::pathx::join(session_dir_by_safe_id(book_root, safe_id, archived), "journal.jsonl");
}

bool session_dir_is_in_store(std::string_view book_root, std::string_view dir, bool archived) {
  auto root = session_store_root(book_root, archived);
  if (dir.size() <= root.size() + 1 || !dir.starts_with(root) || dir[root.size()] != '/') return false;
  auto name = dir.substr(root.size() + 1);
  return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool listing_root_matches(std::string_view requested, std::string_view candidate) {
  if (requested.empty() || requested == candidate) return true;
  return sessions_root(requested) == sessions_root(candidate);
}

std::string request_book_root(const internal::httpx::Request& request) {
  return request_string(request, "book_root", "");
}

std::string scrivel_book_root(const platform::json::value& body) {
  return scrivel_json_string(body, "book_root", "");
}

}  // namespace scrivel
