// The HTTP toolkit the daemon, the task server and the gateway build on, fed through a real loopback
// connection: the input is what a client sends before closing its side, to a server (loopback, one extra
// allowed Host) whose handler is the CORS wrapper around a router with literal, captured and JSON-body
// routes. A handler runs only for a loopback or allowed Host and a loopback or allowed Origin, never for an
// OPTIONS request; a captured segment holds no "/" or "?"; a JSON body is refused only with the documented
// status and message (415, 413, 400 "Invalid UTF-8 ...", "Invalid JSON ..." or "Invalid request body"), and
// a value read writes back to JSON that parses to itself. Every answer starts with a status line and the
// connection ends within the bound.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz.hpp"
#include "internal/httpx/json_request.hpp"
#include "internal/httpx/router.hpp"
#include "internal/httpx/server.hpp"
#include "loopback.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
namespace {

namespace hx = internal::httpx;
using platform::Task;

constexpr std::string_view kAllowedHost = "box.test";
constexpr std::string_view kAllowedOrigin = "https://app.box.test";

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool loopback_ipv4(std::string_view h) {
  int parts = 0;
  while (true) {
    auto dot = h.find('.');
    std::string_view part = h.substr(0, dot);
    if (part.empty() || part.size() > 3 || !digits(part) || std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A loopback name or address, an optional ":" and digits after it: what the toolkit may take for loopback.
bool loopback_host_oracle(std::string_view value) {
  std::string_view host = value;
  if (value.starts_with("[")) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = value.substr(0, close + 1);
  } else if (auto colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
  }
  std::string_view rest = value.substr(host.size());
  if (!rest.empty() && (rest[0] != ':' || !digits(rest.substr(1)))) return false;
  return iequal(host, "localhost") || host == "[::1]" || host == "[0:0:0:0:0:0:0:1]" || loopback_ipv4(host);
}

bool loopback_origin_oracle(std::string_view origin) {
  if (origin.starts_with("http://")) {
    origin.remove_prefix(7);
  } else if (origin.starts_with("https://")) {
    origin.remove_prefix(8);
  } else {
    return false;
  }
  return loopback_host_oracle(origin);
}

// What every handler may rely on once the server and the CORS wrapper let a request through.
void check_admitted(const hx::Request& req) {
  FUZZ_CHECK(req.method != hx::Method::Options);
  auto host = req.header("Host");
  FUZZ_CHECK(host);
  std::string_view bare = *host;
  if (auto colon = bare.rfind(':'); colon != std::string_view::npos && digits(bare.substr(colon + 1)))
    bare = bare.substr(0, colon);
  FUZZ_CHECK(loopback_host_oracle(*host) || iequal(bare, kAllowedHost));
  if (auto origin = req.header("Origin"))
    FUZZ_CHECK(loopback_origin_oracle(*origin) || *origin == kAllowedOrigin);
}

void check_json_refusal(const hx::JsonError& e) {
  const std::string& m = e.message();
  FUZZ_CHECK((e.code() == 415 && m == "Request body must be application/json") ||
             (e.code() == 413 && m == "Request body too large") ||
             (e.code() == 400 && (m == "Invalid UTF-8 in request body" ||
                                  m == "Invalid JSON in request body" || m == "Invalid request body")));
}

Task<void> echo_json(hx::Request& req, hx::ResponseWriter& w) {
  check_admitted(req);
  boost::json::value v;
  try {
    v = co_await hx::JsonRequestReader(req).read_json();
  } catch (const hx::JsonError& e) {
    check_json_refusal(e);
    throw;
  }
  const std::string text = platform::json::write(v);
  FUZZ_CHECK(platform::json::parse(text) == v);
  co_await w.write(std::to_string(text.size()));
}

struct Named {
  std::string name;
  static Named from_json(const boost::json::value& v) {
    return Named{std::string(v.as_object().at("name").as_string())};
  }
};

Task<void> record(hx::Request& req, hx::ResponseWriter& w) {
  check_admitted(req);
  auto id = req.params.get("id");
  FUZZ_CHECK(id && id->find_first_of("/?") == std::string_view::npos);
  try {
    Named n = co_await hx::JsonRequestReader(req).read<Named>();
    co_await w.write(std::to_string(n.name.size()));
  } catch (const hx::JsonError& e) {
    check_json_refusal(e);
    throw;
  }
}

Task<void> item(hx::Request& req, hx::ResponseWriter& w) {
  check_admitted(req);
  for (const char* name : {"id", "sub"}) {
    auto v = req.params.get(name);
    FUZZ_CHECK(v && v->find_first_of("/?") == std::string_view::npos);
  }
  co_await w.write("1");
}

Task<void> plain(hx::Request& req, hx::ResponseWriter& w) {
  check_admitted(req);
  co_await w.write("2");
}

hx::Server& server() {
  static auto s = std::make_unique<hx::Server>("127.0.0.1", 0,
                                               hx::ServerOptions{.allowed_hosts = {std::string(kAllowedHost)},
                                                                 .allowed_origins = {},
                                                                 .header_timeout_ms = 2000,
                                                                 .idle_timeout_ms = 2000});
  return *s;
}

const hx::Handler& handler() {
  static const hx::Handler h = [] {
    hx::Router router;
    router.add_handler(hx::Method::Post, "/v1/echo", echo_json);
    router.add_handler(hx::Method::Put, "/v1/records/{id}", record);
    router.add_handler(hx::Method::Get, "/v1/items/{id}/parts/{sub}", item);
    router.add_handler(hx::Method::Get, "/v1/items/all", plain);
    router.add_handler(hx::Method::Delete, "/", plain);
    return hx::cors(router.handler(), hx::CorsOptions{.allowed_origins = {std::string(kAllowedOrigin)}});
  }();
  return h;
}

using fuzz::Exchange;
using fuzz::send_and_read;

Task<Exchange> run(std::string bytes) {
  Exchange result;
  platform::TaskGroup group;
  group.spawn_background(server().serve(handler()));
  group.spawn([](std::string bytes, Exchange& result) -> Task<void> {
    int port = server().port();
    result = co_await platform::run_blocking([port, &bytes] { return send_and_read(port, bytes); });
  }(std::move(bytes), result));
  co_await group.wait();
  co_return result;
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The origin rule alone, on the whole input as an Origin value.
  const std::string_view text = fuzz::text_of(data, size);
  if (hx::is_loopback_origin(text)) FUZZ_CHECK(loopback_origin_oracle(text));
  if (hx::is_loopback_host(text)) FUZZ_CHECK(loopback_host_oracle(text));

  Exchange ex = platform::block_on(run(std::string(text)));
  FUZZ_CHECK(!ex.timed_out);
  FUZZ_CHECK(ex.answer.empty() || ex.answer.starts_with("HTTP/1.1 ") || ex.answer.starts_with("HTTP/1.0 "));
  return 0;
}
