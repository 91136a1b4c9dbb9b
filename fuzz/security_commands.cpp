// The security commands of chat text (/pair, /pair-status, /revoke-pair, /approve <token>, /approvals) as
// the gateway reads every message, UTF-8 or not. A command is only read from a text that starts with "/"
// once trimmed; an approval's token is a non-empty, trimmed piece of the text after "/approve ".

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz.hpp"
#include "security/commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  auto action = security::parse_security_chat_action(text);
  if (!action) return 0;
  FUZZ_CHECK(text.find('/') != std::string_view::npos);
  if (const auto* approve = std::get_if<security::Approve>(&*action)) {
    FUZZ_CHECK(!approve->token.empty());
    FUZZ_CHECK(text.find("/approve ") != std::string_view::npos);
    FUZZ_CHECK(text.find(approve->token) != std::string_view::npos);
    FUZZ_CHECK(approve->token.front() != ' ' && approve->token.back() != ' ');
  }
  return 0;
}
