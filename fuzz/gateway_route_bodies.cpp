// The gateway's route bodies and RPC method params as its routes decode them (the first byte picks the
// record): job definitions, job ask params, artifact queries, cowork plan and resume bodies, ACP session
// create params and the pairing-approve body. The same bytes go two ways: as an HTTP body (UTF-8, then JSON
// nesting up to 1024, then the record, the routes' parse_request_json among them) and as an RPC request
// frame whose params are decoded the same way. A body is refused with a decoding error or the documented
// error code; a record that writes JSON reads back to itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz.hpp"
#include "gateway/protocol/decode.hpp"
#include "gateway/protocol/frames.hpp"
#include "gateway/server/acp/api.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/core/http_error.hpp"
#include "gateway/server/cowork/cowork.hpp"
#include "job/chat/answers.hpp"
#include "job/store/artifacts.hpp"
#include "job/store/records.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

namespace json = platform::json;
namespace protocol = gateway::protocol;
namespace gs = gateway::server;

namespace {

template <class Record>
void round_trip(const Record& first) {
  const std::string text = json::write(first.to_json());
  FUZZ_CHECK(Record::from_json(json::parse(text)) == first);
}

// One route's decoding of a parsed body or params value.
void decode(std::uint8_t which, const json::value& v) {
  fuzz::decode_or_refuse([&] {
    switch (which % 7) {
      case 0:
        round_trip(job::JobDefinition::from_json(v));
        break;
      case 1:
        round_trip(job::JobAskParams::from_json(v));
        break;
      case 2:
        round_trip(job::ArtifactQuery::from_json(v));
        break;
      case 3: {
        auto params = protocol::decode_document<gs::CoworkPlanParams>(v);
        const std::string text = gs::cowork_plan_request_text(params);
        FUZZ_CHECK(text.empty() || (text.front() != ' ' && text.back() != ' '));
        break;
      }
      case 4:
        (void)protocol::decode_document<gs::CoworkResumeParams>(v);
        break;
      case 5: {
        auto decoded = gs::decode_acp_session_create_params(v);
        if (auto* text = std::get_if<std::string>(&decoded)) FUZZ_CHECK(!text->empty());
        break;
      }
      default: {
        // The pairing-approve body: an object with a string token, else "invalid_params".
        const auto* token = v.is_object() ? v.get_object().if_contains("token") : nullptr;
        (void)(token != nullptr && token->is_string());
        break;
      }
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(fuzz::text_of(data + 1, size - 1));

  // As an HTTP body.
  bool parsed = true;
  try {
    (void)gs::parse_request_json(body, "parse_error", "Invalid JSON: ");
  } catch (const gs::HttpError& e) {
    FUZZ_CHECK(e.what()[0] != '\0');
    parsed = false;
  }
  json::value value;
  bool is_json = false;
  if (platform::utf::is_valid(body)) {
    try {
      value = json::parse(body);
      is_json = true;
    } catch (const json::ParseError&) {
    }
  }
  FUZZ_CHECK(is_json == parsed);
  if (!is_json) return 0;
  decode(data[0], value);

  // As an RPC request frame, the params decoded by the method's handler.
  try {
    auto frame = protocol::parse_frame(value);
    if (auto* request = std::get_if<protocol::RequestFrame>(&frame)) {
      // Any string is an id, the empty one included; it survives the round trip.
      if (request->params) decode(data[0], *request->params);
      const std::string again = json::write(request->to_json());
      auto reread = protocol::parse_frame(json::parse(again));
      const auto* back = std::get_if<protocol::RequestFrame>(&reread);
      FUZZ_CHECK(back != nullptr && back->id == request->id && back->method == request->method);
    }
  } catch (const protocol::FrameError&) {
  }
  return 0;
}
