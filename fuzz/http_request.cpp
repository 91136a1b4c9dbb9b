// The HTTP server's request parsing, fed through a real loopback connection: the input is what a client
// sends before closing its side. Whatever it sends, the server answers with well-formed status lines (or
// closes) and ends the connection within the bound; the handler reads each request body whole (a broken
// chunked body is answered 400).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "loopback.hpp"
#include "platform/http/common.hpp"
#include "platform/http/server.hpp"
#include "platform/loop/async.hpp"

namespace {

namespace http = platform::http;

http::Server& server() {
  static auto s = std::make_unique<http::Server>(
      "127.0.0.1:0", http::ListenOptions{.header_timeout_ms = 2000, .idle_timeout_ms = 2000});
  return *s;
}

// Reads the body whole; a body whose framing is broken (a chunk size that is no number) or that ends early
// is answered 400, one past the bound (a chunk size line past it included) 413, as the product's servers
// answer them; the connection closes after either. The target is the origin form the handlers see (an
// absolute-form target's path and query), echoed back.
platform::Task<void> answer(http::ServerRequest& request, http::ServerResponse& response) {
  std::optional<std::string> body;
  int refusal = 0;
  try {  // caught by hand: only the body's own faults
    body = co_await request.read_all(1u << 20);
  } catch (const http::MalformedBody&) {
    refusal = 400;
  } catch (const http::BodyTooLarge&) {
    refusal = 413;
  }
  FUZZ_CHECK(request.target().starts_with('/') || !request.target_authority());
  if (!body) {
    response.write_head(refusal, refusal == 413 ? "Payload Too Large" : "Bad Request", {});
    co_await response.end();
    co_return;
  }
  response.write_head(200, "OK", {{"Content-Type", "text/plain"}});
  co_await response.write(std::to_string(body->size()));
  co_await response.end();
}

using fuzz::Exchange;
using fuzz::send_and_read;

platform::Task<Exchange> run(std::string bytes) {
  Exchange result;
  platform::TaskGroup group;
  group.spawn_background(server().serve(answer));
  group.spawn([](std::string bytes, Exchange& result) -> platform::Task<void> {
    int port = server().port();
    result = co_await platform::run_blocking([port, &bytes] { return send_and_read(port, bytes); });
  }(std::move(bytes), result));
  co_await group.wait();
  co_return result;
}

bool is_status_line_start(std::string_view s) {
  if (!(s.starts_with("HTTP/1.1 ") || s.starts_with("HTTP/1.0 ")) || s.size() < 12) return false;
  for (std::size_t i = 9; i < 12; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Exchange ex = platform::block_on(run(std::string(fuzz::text_of(data, size))));
  FUZZ_CHECK(!ex.timed_out);
  FUZZ_CHECK(ex.answer.empty() || is_status_line_start(ex.answer));
  return 0;
}
