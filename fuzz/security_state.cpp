// The decoder of the chat-security state file (pairings and approvals). A state that decodes writes back to
// a text that decodes to the same state and the same text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "security/security.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string first;
  try {
    first = platform::json::write(
        security::PersistedSecurityState::from_json(platform::json::parse(fuzz::text_of(data, size)))
            .to_json());
  } catch (const platform::json::ParseError&) {
    return 0;
  } catch (const platform::json::DecodeError&) {
    return 0;
  }
  auto again = security::PersistedSecurityState::from_json(platform::json::parse(first));
  FUZZ_CHECK(platform::json::write(again.to_json()) == first);
  return 0;
}
