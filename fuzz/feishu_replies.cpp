// The Feishu/Lark answers to a send, a message look-up, a user batch look-up and a resource download, read
// by the client's own readers (the first byte picks one and the answer's status class; the second and
// third give a Content-Type). The JSON calls' bodies get the client's UTF-8 check first. A send gives the
// new message's id or a send failure; a look-up its items or users, or a connection failure; a download its
// bytes unchanged with a trimmed media type without parameters. A failure text is UTF-8 when the body is.

#include <cstddef>
#include <cstdint>
#include <string>

#include "channels/feishu/client.hpp"
#include "fuzz.hpp"
#include "platform/text/utf.hpp"

namespace feishu = channels::feishu;
using Kind = channel::ChannelError::Kind;

namespace {

constexpr int kStatuses[] = {200, 204, 299, 400, 404, 429, 500, 0};
constexpr const char* kTypes[] = {"application/json; charset=utf-8", " image/png ;x=1", "", ";",
                                  "text/plain"};

template <class T>
void check_failure(const channel::Result<T>& r, Kind kind, const feishu::FeishuExchange& x) {
  if (r.ok()) return;
  FUZZ_CHECK(r.error().kind() == kind);
  FUZZ_CHECK(!r.error().message().empty());
  if (platform::utf::is_valid(x.body)) FUZZ_CHECK(platform::utf::is_valid(r.error().message()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  feishu::FeishuExchange x;
  x.status = kStatuses[(data[0] >> 2) % std::size(kStatuses)];
  if (data[1] % 8 < std::size(kTypes)) x.content_type = kTypes[data[1] % 8];
  x.body = std::string(fuzz::text_of(data + 2, size - 2));
  const bool ok_status = x.status >= 200 && x.status <= 299;

  if ((data[0] & 3) == 3) {
    const std::string body = x.body;
    auto r = feishu::read_resource_reply(x);
    check_failure(r, Kind::ConnectionFailed, x);
    FUZZ_CHECK(r.ok() == ok_status);
    if (r.ok()) {
      FUZZ_CHECK(r.value().bytes == body);
      FUZZ_CHECK(r.value().media_type.has_value() == x.content_type.has_value());
      if (const auto& m = r.value().media_type) {
        FUZZ_CHECK(m->find(';') == std::string::npos);
        FUZZ_CHECK(m->empty() || (m->front() != ' ' && m->back() != ' '));
      }
    }
    return 0;
  }
  // The JSON calls read the body as UTF-8.
  if (std::size_t bad = platform::utf::find_invalid(x.body); bad != std::string::npos)
    x.read_error = platform::utf::Utf8Error(bad).text();

  switch (data[0] & 3) {
    case 0: {
      auto r = feishu::read_send_reply(x, "Failed to send Feishu message: ");
      check_failure(r, Kind::SendMessageFailed, x);
      if (r.ok()) {
        FUZZ_CHECK(ok_status && !x.read_error);
        FUZZ_CHECK(r.value().channel == "feishu" && r.value().status == "sent");
      }
      break;
    }
    case 1: {
      auto r = feishu::read_lookup_reply(x, "Failed to fetch Feishu message: ");
      check_failure(r, Kind::ConnectionFailed, x);
      if (r.ok()) FUZZ_CHECK(ok_status && !x.read_error);
      break;
    }
    default: {
      auto r = feishu::read_user_batch_reply(x);
      check_failure(r, Kind::ConnectionFailed, x);
      if (r.ok()) {
        FUZZ_CHECK(ok_status && !x.read_error);
        for (const auto& user : r.value())
          FUZZ_CHECK(platform::utf::is_valid(feishu::pick_feishu_user_name(user)));
      }
      break;
    }
  }
  return 0;
}
