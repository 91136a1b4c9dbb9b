// A native tool call body from outside (the tool-execute endpoint's request): the body check, the approval
// reason, the book-path resolution of its path and working directory, the shell boundary of its command and
// the diff and output cap of its texts. None may fail; a resolution that is ok lies inside the book, a
// capped text is never longer than its limit.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/tools/book_path.hpp"
#include "scrivel/tools/dispatch.hpp"
#include "scrivel/tools/events.hpp"
#include "scrivel/tools/process_tools.hpp"
#include "scrivel/tools/results.hpp"

namespace {

namespace json = platform::json;
using namespace scrivel;

constexpr std::string_view kRoot = "/suite/books/b1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = fuzz::json_of(data, size);
  if (!parsed) return 0;
  const platform::json::value& body = *parsed;
  auto check = validate_tool_call_body("s1", kRoot, body);
  FUZZ_CHECK(check.at("ok").as_bool() == check.at("missing").as_array().empty());
  (void)runtime_tool_approval_reason(body);
  auto arguments = tool_arguments(body);
  for (const auto& resolution : {tool_path(kRoot, arguments), tool_cwd(kRoot, arguments)}) {
    if (!json_bool(resolution, "ok", false)) continue;
    auto absolute = scrivel_json_string(resolution, "absolute_path", "");
    FUZZ_CHECK(absolute == kRoot || absolute.starts_with(std::string(kRoot) + "/"));
  }
  auto command = scrivel_json_string(arguments, "cmd", "");
  (void)shell_boundary_error(kRoot, command);
  (void)runtime_turn_request_has_word(command, "code");
  auto content = scrivel_json_string(arguments, "content", "");
  (void)tool_unified_diff(scrivel_json_string(arguments, "path", ""), command, content, true);
  auto capped = cap_tool_output(content, json_int(arguments, "max_output_chars", 12000));
  FUZZ_CHECK(platform::utf::utf16_length(capped.at("output").as_string()) <=
             static_cast<std::size_t>(capped.at("max_output_chars").as_int64()));
  (void)tool_result_event("s1", kRoot, tool_command_id(body), scrivel_tool_name(body), tool_finish(arguments),
                          1);
  return 0;
}
