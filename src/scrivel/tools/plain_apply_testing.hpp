// For tests and fuzz targets only: the hunks applied by plain text search, the model the line index of
// tool_apply_unified_chunks_to_content must agree with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/json/value.hpp"
#include "scrivel/journal/json.hpp"

namespace scrivel::testing {

// Each hunk's old_text replaced by its new_text in `content`, in order; a hunk that changes nothing is
// skipped. {"ok":true,"patched":...,"applied_hunk_count":n}, or {"ok":false,"count":n} where an old text
// is found n != 1 times, or {"ok":false} where an empty old text meets content that is not empty.
inline platform::json::object plain_apply(std::string content, const platform::json::array& hunks) {
  namespace json = platform::json;
  std::int64_t applied = 0;
  for (const auto& hunk : hunks) {
    auto search = scrivel_json_string(hunk, "old_text", "");
    auto replacement = scrivel_json_string(hunk, "new_text", "");
    if (search == replacement) continue;
    ++applied;
    if (search.empty()) {
      if (!content.empty()) return json::object{{"ok", false}};
      content = replacement;
      continue;
    }
    std::size_t count = 0;
    std::size_t first = 0;
    for (auto at = content.find(search); at != std::string::npos;
         at = content.find(search, at + search.size()))
      if (count++ == 0) first = at;
    if (count != 1) return json::object{{"ok", false}, {"count", count}};
    content.replace(first, search.size(), replacement);
  }
  return json::object{{"ok", true}, {"patched", content}, {"applied_hunk_count", applied}};
}

}  // namespace scrivel::testing
