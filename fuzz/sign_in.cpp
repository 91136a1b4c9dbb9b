// The sign-in replies and stored credential files of both logins (the first byte picks one): the Codex token
// and refresh replies, the ID token's JWT and its claims, the browser callback's query, the Codex credential
// file; the Copilot device-code, poll and token replies and its credential file. A reader either gives its
// record or raises its documented error (JSON syntax, decoding, the login's ParseError); a stored credential
// file that reads writes back the same; the callback query's entries are UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "oauth/codex/credentials.hpp"
#include "oauth/codex/login.hpp"
#include "oauth/copilot/credentials.hpp"
#include "oauth/copilot/device_login.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

namespace json = platform::json;

namespace {

template <class Credentials>
void stored(const json::value& v) {
  auto first = Credentials::from_json(v);
  auto again = Credentials::from_json(json::parse(json::write(first.to_json())));
  FUZZ_CHECK(again == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(fuzz::text_of(data + 1, size - 1));
  try {
    switch (data[0] % 9) {
      case 0:
        stored<oauth::codex::Credentials>(json::parse(text));
        break;
      case 1:
        (void)oauth::codex::RefreshResponse::from_json(json::parse(text));
        break;
      case 2:
        (void)oauth::codex::TokenResponse::from_json(json::parse(text));
        break;
      case 3: {
        (void)oauth::codex::parse_jwt(text);
        (void)oauth::codex::account_id_from_id_token(text);
        auto claims = oauth::codex::extract_token_claims(text);
        FUZZ_CHECK(!claims.email.empty());
        break;
      }
      case 4:
        for (const auto& [key, value] : oauth::codex::parse_query_string(text))
          FUZZ_CHECK(platform::utf::is_valid(key) && platform::utf::is_valid(value));
        break;
      case 5:
        stored<oauth::copilot::Credentials>(json::parse(text));
        break;
      case 6: {
        auto code = oauth::copilot::DeviceCodeResponse::from_json(json::parse(text));
        (void)code;
        break;
      }
      case 7:
        (void)oauth::copilot::AccessTokenResponse::from_json(json::parse(text));
        break;
      default:
        (void)oauth::copilot::CopilotTokenResponse::from_json(json::parse(text));
        break;
    }
  } catch (const json::ParseError&) {
  } catch (const json::DecodeError&) {
  } catch (const oauth::codex::ParseError&) {
  } catch (const oauth::copilot::ParseError&) {
  }
  return 0;
}
