#pragma once
// POSTing a JSON value to a URL and reading the whole answer.

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"
#include "platform/loop/async.hpp"

namespace internal::httpx {

struct PostJsonResult {
  platform::http::Response response;  // status and headers (the body is read)
  std::string body;
};

// Sends the value compactly as the body of one POST with "Content-Type: application/json" (servers read only
// JSON bodies sent as such) and reads the whole answer; the status is not looked at. Invalid URLs, connection
// and TLS failures and broken answers raise.
platform::Task<PostJsonResult> post_json(std::string_view url, const boost::json::value& value,
                                         platform::http::ClientOptions options = {});

}  // namespace internal::httpx
