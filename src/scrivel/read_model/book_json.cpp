/*
 * Resolves a book-relative path, refuses it unless both the resolution and a separate containment
 * check accept it, and only then creates the missing directories and replaces the file.
 */
#include "scrivel/read_model/book_json.hpp"

#include "platform/error.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/tools/book_path.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/confine.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace json = platform::json;

platform::Task<void> runtime_turn_write_json_manifest(std::string book_root, std::string relative_path,
                                                      json::value value) {
  if (relative_path.empty()) co_return;
  auto resolved = resolve_book_path(book_root, relative_path);
  // Both path lookups fall back to "", so a resolution that lacks the two paths compares equal
  // below and is refused. The awaited check stands last and runs only when the cheaper tests have
  // passed.
  auto absolute = scrivel_json_string(resolved, "absolute_path", "");
  // The file itself must be below the root, never the root.
  if (!json_bool(resolved, "ok", false) || absolute == scrivel_json_string(resolved, "book_root", "") ||
      !co_await trelmont::fsx::stays_within(trelmont::pathx::normalize(book_root), absolute))
    throw platform::Failure("path escapes Pagrel root: " + relative_path);
  co_await trelmont::fsx::make_home_aware_directory(trelmont::pathx::dirname(absolute));
  co_await trelmont::fsx::write_atomic_no_follow(absolute, json::write_pretty(value), 0644);
}

}  // namespace scrivel
