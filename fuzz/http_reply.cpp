// The HTTP client's reading of a reply, fed through a real loopback connection: the input is what a server
// sends after the request head (status line, headers, a chunked or sized body, or anything else) before it
// closes its side. Whatever the server sends, the client gives a response whose status is a code from 100
// to 599 and whose body stays within its bound, or refuses with one of its errors, and never waits past its
// read bound.

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz.hpp"
#include "platform/error.hpp"
#include "platform/http/client.hpp"
#include "platform/loop/async.hpp"
#include "raw_peer.hpp"

namespace {

namespace http = platform::http;

constexpr std::size_t kMaxBody = 1 << 20;

const fuzz::RawListener& listener() {
  static const fuzz::RawListener l;
  return l;
}

platform::Task<void> fetch_and_read(int port) {
  http::ClientOptions options;
  options.connect_timeout_ms = 5000;
  options.read_timeout_ms = 5000;
  options.idle_timeout_ms = 0;
  options.max_body_bytes = kMaxBody;
  try {
    auto response = co_await http::fetch(http::Method::Get, "http://127.0.0.1:" + std::to_string(port) + "/",
                                         std::nullopt, {}, options);
    FUZZ_CHECK(response.status() >= 100 && response.status() <= 599);
    for (const auto& [name, value] : response.headers()) FUZZ_CHECK(!name.empty());
    const std::string body = co_await response.read_all();
    FUZZ_CHECK(body.size() <= kMaxBody);
  } catch (const platform::TimeoutError&) {
    FUZZ_CHECK(false && "the client waited past its read bound for a server that had closed");
  } catch (const platform::Error&) {
    // A refusal: the reply is malformed, too large or cut short.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(fuzz::text_of(data, size));
  const auto& l = listener();
  std::thread server([&l, &reply] {
    int fd = l.accept();
    fuzz::read_head(fd);
    fuzz::send_all(fd, reply);
    ::shutdown(fd, SHUT_WR);
    fuzz::drain_and_close(fd);
  });
  platform::block_on(fetch_and_read(l.port()));
  server.join();
  return 0;
}
