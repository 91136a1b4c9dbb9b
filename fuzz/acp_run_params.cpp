// ACP run and cancel params from outside: any JSON decodes to params or a decode text, and decoded params
// written back decode to the same params.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz.hpp"
#include "gateway/server/acp/api.hpp"
#include "platform/json/value.hpp"

// Runs two independent decoders over the same parsed value, then builds a run payload from it
// whether or not either decoder accepted it. Refusal comes back as a value in the variant, so
// nothing is caught here and an exception that escapes a call ends the fuzz run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = platform::json;
  namespace server = gateway::server;
  const auto parsed = fuzz::json_of(data, size);
  if (!parsed) return 0;
  const platform::json::value& v = *parsed;
  auto run = server::decode_acp_session_run_params(v);
  if (auto* params = std::get_if<server::AcpSessionRunParams>(&run)) {
    auto again = server::decode_acp_session_run_params(params->to_json());
    FUZZ_CHECK(std::holds_alternative<server::AcpSessionRunParams>(again));
    // Compared as written JSON, so the match covers what to_json emits.
    FUZZ_CHECK(json::write(std::get<server::AcpSessionRunParams>(again).to_json()) ==
               json::write(params->to_json()));
  } else {
    // Anything but params must be the string alternative, or std::get throws.
    FUZZ_CHECK(std::get<std::string>(run).starts_with("JsonDecodeError(("));
  }
  auto cancel = server::decode_acp_run_cancel_params(v);
  if (auto* params = std::get_if<server::AcpRunCancelParams>(&cancel)) {
    auto again = server::decode_acp_run_cancel_params(params->to_json());
    FUZZ_CHECK(std::holds_alternative<server::AcpRunCancelParams>(again) &&
               std::get<server::AcpRunCancelParams>(again).run_id == params->run_id);
  }
  auto payload = server::acp_session_run_payload_with_session_id(v, "s");
  // Must hold even when v is no object or already carries another session_id.
  FUZZ_CHECK(payload.at("session_id") == "s");
  return 0;
}
