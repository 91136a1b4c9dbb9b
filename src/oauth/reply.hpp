#pragma once
// The reply check the login requests share.

#include <memory>
#include <string>

#include "internal/httpx/connector.hpp"
#include "platform/loop/async.hpp"
#include "platform/text/utf.hpp"

namespace oauth {

// The bytes of a 2xx reply's body; any other status raises E("<what>: <status> - <the body as text>").
template <class E>
platform::Task<std::string> success_body(std::unique_ptr<internal::httpx::HttpReply> reply,
                                         std::string what) {
  const int status = reply->status();
  std::string bytes = co_await reply->read_all();
  if (status < 200 || status > 299)
    throw E(what + ": " + std::to_string(status) + " - " + platform::utf::decode_strict(bytes));
  co_return bytes;
}

}  // namespace oauth
