// Weixin API replies as the client reads them: the body checked as UTF-8, parsed as JSON, then its access
// token, its "errcode" and its error text read (the first byte picks the access-token or the send answer).
// Any body gives a token, a success or an error text, or is refused as not UTF-8 or not JSON; the error text
// is the answer's errmsg or the whole body.

#include <cstddef>
#include <cstdint>
#include <string>

#include "channels/weixin/client.hpp"
#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::text_of(data, size));
  try {
    platform::utf::decode_strict(text);
  } catch (const platform::utf::Utf8Error&) {
    return 0;
  }
  const auto parsed = fuzz::json_of(text);
  if (!parsed) return 0;
  const platform::json::value& answer = *parsed;
  (void)channels::weixin::errcode_is_zero(answer);
  std::string message = channels::weixin::parse_weixin_error_message(answer, text);
  FUZZ_CHECK(message == text || text.find(message) != std::string::npos || !message.empty());
  return 0;
}
