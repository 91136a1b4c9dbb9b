// A unified diff from outside (the patch tools' "diff" argument): cut into file entries and hunks, each
// hunk applied to its own old text and back, and the hunk number read from the text as a hunk id and a
// target. None may fail; every entry names a file, hunk texts end with a line break, a hunk applied to
// exactly its old text gives its new text and reverses to the old one, and the hunks applied to the input
// itself give what plain text search gives.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/tools/diff.hpp"
#include "scrivel/tools/plain_apply_testing.hpp"

namespace {

namespace json = platform::json;
using namespace scrivel;

bool hunk_text_ok(const std::string& text) { return text.empty() || text.back() == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto diff = fuzz::text_of(data, size);
  for (const auto& entry : tool_patch_files_from_unified_diff(diff)) {
    auto path = scrivel_json_string(entry, "path", "");
    FUZZ_CHECK(!path.empty() && path != "/dev/null");
    FUZZ_CHECK(scrivel_json_string(entry, "diff", "").starts_with("--- "));
  }
  (void)tool_patch_path_from_diff(diff);
  (void)tool_patch_file_target(diff);
  for (const auto& hunk : tool_patch_chunks_from_unified_diff(diff)) {
    auto old_text = scrivel_json_string(hunk, "old_text", "");
    auto new_text = scrivel_json_string(hunk, "new_text", "");
    FUZZ_CHECK(hunk_text_ok(old_text) && hunk_text_ok(new_text));
    if (old_text.empty() || old_text == new_text) continue;
    json::array one{hunk};
    auto forward = tool_apply_unified_chunks_to_content("apply_patch", "f", "/b/f", old_text, one, false);
    FUZZ_CHECK(json_bool(forward, "ok", false));
    FUZZ_CHECK(scrivel_json_string(forward, "patched", "") == new_text);
    if (new_text.empty()) continue;
    auto back = tool_apply_unified_chunks_to_content("revert_patch", "f", "/b/f", new_text, one, true);
    FUZZ_CHECK(json_bool(back, "ok", false) && scrivel_json_string(back, "patched", "") == old_text);
  }
  // The input's own hunks applied to the input itself: the engine agrees with plain text search.
  auto hunks = tool_patch_chunks_from_unified_diff(diff);
  auto expected = scrivel::testing::plain_apply(std::string(diff), hunks);
  auto actual = tool_apply_unified_chunks_to_content("apply_patch", "f", "/b/f", diff, hunks, false);
  auto expected_ok = json_bool(expected, "ok", false);
  FUZZ_CHECK(json_bool(actual, "ok", false) == expected_ok);
  FUZZ_CHECK(!expected_ok ||
             scrivel_json_string(actual, "patched", "") == scrivel_json_string(expected, "patched", ""));
  (void)tool_patch_hunk_index_from_text(diff);
  (void)tool_patch_hunk_index_from_target(diff);
  return 0;
}
