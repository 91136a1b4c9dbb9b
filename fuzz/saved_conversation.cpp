// Saved conversations read back on resume, as the conversation manager reads a file: parsed with the
// JSON depth bound, then decoded. A file either gives a conversation or raises a JSON syntax or decoding
// error; a conversation written again reads back to the same file text, and its request messages are built
// without failing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "conversation/conversation.hpp"
#include "fuzz.hpp"
#include "platform/json/value.hpp"

namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<conversation::Conversation> loaded;
  try {
    loaded.emplace(
        conversation::Conversation::from_json(json::parse(fuzz::text_of(data, size), json::kMaxDepth), {}));
  } catch (const json::ParseError&) {
    return 0;
  } catch (const json::DecodeError&) {
    return 0;
  }
  std::string first = json::write(loaded->to_json());
  auto again = conversation::Conversation::from_json(json::parse(first, json::kMaxDepth), {});
  FUZZ_CHECK(json::write(again.to_json()) == first);
  (void)loaded->messages(true);
  (void)loaded->messages(false);
  return 0;
}
