#include "scrivel/session/restore.hpp"

#include <exception>
#include <optional>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/locked_file.hpp"
#include "scrivel/session/store.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace json = platform::json;

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace scrivel {

platform::Task<void> restore_session_roots(BindingMap& bindings, std::string home) {
  auto root = session_store_root(home, false);
  std::vector<trelmont::fsx::DirectoryEntry> entries;
  try {
    if (!co_await trelmont::fsx::exists(root)) co_return;
    entries = co_await trelmont::fsx::list_directory(root);
  } catch (const platform::Error&) {
    co_return;
  }
  for (const auto& entry : entries) {
    if (entry.kind != trelmont::fsx::FileKind::Directory) continue;
    std::optional<std::string> text;
    try {
      text = co_await read_locked_file(
          trelmont::pathx::join(trelmont::pathx::join(root, entry.name), "session.json"));
    } catch (const std::exception&) {
      continue;
    }
    if (!text) continue;
    json::value snapshot;
    try {
      snapshot = json::parse(*text);
    } catch (const std::exception&) {
      continue;
    }
    auto session_id = scrivel_json_string(snapshot, "session_id", "");
    auto book_root = scrivel_json_string(snapshot, "book_root", "");
    // Only a record that belongs where it was found: its id's directory in this store.
    if (session_id.empty() || book_root.empty() || safe_session_id(session_id) != entry.name ||
        session_store_root(book_root, false) != root)
      continue;
    bindings.remember_root(session_id, std::move(book_root));
  }
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
