// The task server's requests and the daemon's task API past their records (the first byte picks one): a
// daemon request target split into segments, with a task id read as the daemon reads it; the registration
// body of a child (UTF-8, JSON, RegisterRequest); a child's event stream read in pieces as the daemon
// follows it; and a task server JSON route's body (JSON, then the route's reading: a message, an external
// event's type and text, a system prompt or the enabled tools). Segments join back to the target's path;
// a task id that reads writes back to the same id; a registration writes back to the same record; a stream
// ends or refuses with an error of the platform; every body gives its value or a decoding error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "internal/httpx/event_stream.hpp"
#include "internal/jsonx/jsonx.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/tasks/server_records.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace json = platform::json;

namespace {

void target(std::string_view t) {
  auto segments = scrivel::request_segments(t);
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) joined += (i ? "/" : "") + std::string(segments[i]);
  FUZZ_CHECK(joined == t.substr(0, t.find('?')));
  // /v1/tasks/<id>/...: the id as the daemon reads it.
  if (segments.size() >= 4) {
    try {
      auto id = trelmont::uuid::parse(segments[3]);
      FUZZ_CHECK(trelmont::uuid::parse(id.to_string()) == id);
    } catch (const std::exception&) {
    }
  }
}

void registration(const std::string& bytes) {
  if (!platform::utf::is_valid(bytes)) return;  // "Invalid UTF-8 in request body"
  const auto v = fuzz::json_of(bytes);
  if (!v) return;
  fuzz::decode_or_refuse([&] {
    auto r = scrivel::RegisterRequest::from_json(*v);
    const std::string first = json::write(r.to_json());
    FUZZ_CHECK(json::write(scrivel::RegisterRequest::from_json(json::parse(first)).to_json()) == first);
  });
}

platform::Task<void> follow(std::string_view bytes, std::size_t piece) {
  fuzz::PieceReader body(bytes, piece);
  internal::httpx::EventStreamReader reader(body);
  for (std::size_t n = 0;; ++n) {
    FUZZ_CHECK(n <= bytes.size());
    try {
      auto e = co_await reader.read<scrivel::ServerStreamEvent>();
      if (!e) break;
      (void)e->to_event();
    } catch (const platform::Error&) {
      break;  // the daemon stops following a child whose stream it cannot read
    }
  }
}

void task_server_body(std::uint8_t which, std::string_view bytes) {
  json::value body;
  try {
    body = json::parse(bytes);
  } catch (const platform::Error&) {
    return;  // 400 "Invalid JSON in request body: ..."
  }
  fuzz::decode_or_refuse([&] {
    switch (which % 4) {
      case 0: {
        auto m = scrivel::CreateMessageRequest::from_json(body);
        (void)scrivel::CreateMessageRequest::from_json(json::parse(json::write(m.to_json())));
        break;
      }
      case 1: {
        const auto* o = body.if_object();
        for (const char* key : {"type", "message"}) {
          const json::value* v = o ? o->if_contains(key) : nullptr;
          if (v && v->is_string()) FUZZ_CHECK(platform::utf::is_valid(v->get_string()));
        }
        break;
      }
      case 2:
        (void)(body.is_string() || body.is_null());
        break;
      default: {
        auto names = ::internal::jsonx::Decoder<std::vector<std::string>>::decode(body, {});
        FUZZ_CHECK(body.is_array() && names.size() == body.get_array().size());
        break;
      }
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(fuzz::text_of(data + 1, size - 1));
  switch (data[0] % 4) {
    case 0:
      target(rest);
      break;
    case 1:
      registration(rest);
      break;
    case 2:
      platform::block_on(follow(rest, 1 + data[0] / 4 % 64));
      break;
    default:
      task_server_body(data[0] / 4, rest);
      break;
  }
  return 0;
}
