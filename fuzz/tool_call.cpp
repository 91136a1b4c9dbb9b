// A native tool call body from outside (the tool-execute endpoint's request): the body check, the approval
// reason, the book-path resolution of its path and working directory, the shell boundary of its command and
// the diff and output cap of its texts. None may fail; a resolution that is ok lies inside the book, a
// capped text is never longer than its limit.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cmd/daemon/json.hpp"
#include "cmd/daemon/tools/book_path.hpp"
#include "cmd/daemon/tools/dispatch.hpp"
#include "cmd/daemon/tools/events.hpp"
#include "cmd/daemon/tools/process_tools.hpp"
#include "cmd/daemon/tools/results.hpp"
#include "fuzz.hpp"
#include "platform/json.hpp"
#include "platform/utf.hpp"

namespace {

namespace json = platform::json;
using namespace cmd::daemon;

constexpr std::string_view kRoot = "/suite/books/b1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::value body;
  try {
    body = json::parse(fuzz::text_of(data, size));
  } catch (const json::ParseError&) {
    return 0;
  }
  auto check = scrivel_validate_tool_call_body("s1", kRoot, body);
  FUZZ_CHECK(check.at("ok").as_bool() == check.at("missing").as_array().empty());
  (void)scrivel_runtime_tool_approval_reason(body);
  auto arguments = scrivel_tool_arguments(body);
  for (const auto& resolution : {scrivel_tool_path(kRoot, arguments), scrivel_tool_cwd(kRoot, arguments)}) {
    if (!scrivel_json_bool(resolution, "ok", false)) continue;
    auto absolute = scrivel_json_string(resolution, "absolute_path", "");
    FUZZ_CHECK(absolute == kRoot || absolute.starts_with(std::string(kRoot) + "/"));
  }
  auto command = scrivel_json_string(arguments, "cmd", "");
  (void)scrivel_shell_boundary_error(kRoot, command);
  (void)scrivel_runtime_turn_request_has_word(command, "code");
  auto content = scrivel_json_string(arguments, "content", "");
  (void)scrivel_tool_unified_diff(scrivel_json_string(arguments, "path", ""), command, content, true);
  auto capped = scrivel_cap_tool_output(content, scrivel_json_int(arguments, "max_output_chars", 12000));
  FUZZ_CHECK(platform::utf::utf16_length(capped.at("output").as_string()) <=
             static_cast<std::size_t>(capped.at("max_output_chars").as_int64()));
  (void)scrivel_tool_result_event("s1", kRoot, scrivel_tool_command_id(body), scrivel_tool_name(body),
                                  scrivel_tool_finish(arguments), 1);
  return 0;
}
