#pragma once
// Test helpers: what curl -i printed, read as an HTTP answer, and the events of a server-sent event stream.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace testsupport {

struct HttpAnswer {
  int status = 0;  // 0: no status line
  std::string head;
  std::string body;
  platform::json::value json() const { return platform::json::parse(body); }
  // The body's error.message.
  std::string message() const { return std::string(json().at("error").at("message").as_string()); }
};

// The status line's code, the head up to the blank line and the body after it (all of `raw` as the head
// when there is no blank line).
HttpAnswer parse_answer(const std::string& raw);

// The events of a stream's text: (name, data) per data line, under the last "event:" name seen.
std::vector<std::pair<std::string, std::string>> sse_events(const std::string& text);

// The command line of curl for one request to `url`: curl, the flags, the headers, and a JSON body with its
// Content-Type when there is one.
std::vector<std::string> curl_request(const std::string& url, const std::vector<std::string>& flags,
                                      const std::vector<std::string>& headers = {},
                                      const std::optional<std::string>& json_body = std::nullopt);

// What the command line `argv` printed (a `curl -i` request, curl_request's, maybe run as another user),
// run with CI cleared and read as an answer: none (status 0) when no whole head came.
HttpAnswer curl_answer(const std::vector<std::string>& argv);

// What `curl -s --max-time 60 -w "\n%{http_code}" <url> <args...>` (CI cleared) printed: the status code
// after the last line break (0 when there is none) and the body before it.
struct CodedReply {
  int status = 0;
  std::string body;
  platform::json::value doc() const { return platform::json::parse(body); }
};

CodedReply curl_coded(const std::string& url, const std::vector<std::string>& args);
// The same exchange run off the event loop, so that loopback fakes served on it keep answering.
platform::Task<CodedReply> curl_coded_async(std::string url, std::vector<std::string> args);

}  // namespace testsupport
