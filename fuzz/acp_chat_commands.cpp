// The /acp-* chat commands (/acp-targets, /acp-status, /acp-attach, /acp-detach, /acp-run) as the gateway
// reads every message, UTF-8 or not, and the reply texts made from a run's result (the input after its
// first byte, as JSON, when the first byte is odd). A command is read only from a text whose trimmed form
// starts with its word; the argument is trimmed and a piece of the text; the replies hold only text from
// the result, and a UTF-8 result gives UTF-8 replies.

#include <cstddef>
#include <cstdint>
#include <string>

#include "acp/chat.hpp"
#include "acp/records.hpp"
#include "fuzz.hpp"
#include "gateway/server/chat/chat_commands.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

namespace json = platform::json;

namespace {

bool trim_char(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

void command(std::string_view text) {
  const auto [word, rest] = acp::split_acp_chat_command(text);
  FUZZ_CHECK(text.find(word) != std::string_view::npos && text.find(rest) != std::string_view::npos);
  FUZZ_CHECK(rest.empty() || (!trim_char(rest.front()) && !trim_char(rest.back())));
  auto action = acp::parse_acp_chat_action(text);
  if (!action) return;
  const std::string trimmed = acp::trim_text(text);
  FUZZ_CHECK(trimmed.starts_with("/acp-"));
  using K = acp::AcpChatAction::Kind;
  if (action->kind == K::Targets || action->kind == K::Status) {
    FUZZ_CHECK(action->argument.empty());
  } else {
    FUZZ_CHECK(action->argument == rest);
  }
  // The replies that carry the argument.
  const std::string failed = acp::render_acp_run_failed(action->argument);
  FUZZ_CHECK(!platform::utf::is_valid(text) || platform::utf::is_valid(failed));
  const std::string status = acp::render_acp_status(action->argument, {}, {});
  FUZZ_CHECK(!platform::utf::is_valid(text) || platform::utf::is_valid(status));
}

void result(std::string_view bytes) {
  json::value v;
  try {
    v = json::parse(bytes);
  } catch (const json::ParseError&) {
    return;
  }
  const std::string content = gateway::server::acp_result_content(v);
  FUZZ_CHECK(!content.empty() && platform::utf::is_valid(content));
  acp::AcpRun run;
  run.result = v;
  if (v.is_object()) {
    if (const auto* e = v.get_object().if_contains("error"); e && e->is_string())
      run.error = std::string(e->get_string());
  }
  if (auto summary = acp::chat_run_summary(run)) {
    FUZZ_CHECK(!summary->empty() && !trim_char(summary->front()) && !trim_char(summary->back()));
    FUZZ_CHECK(platform::utf::is_valid(*summary));
  }
  FUZZ_CHECK(platform::utf::is_valid(acp::chat_stdio_preview(run)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  command(text);
  if (size > 0 && (data[0] & 1)) result(text.substr(1));
  return 0;
}
