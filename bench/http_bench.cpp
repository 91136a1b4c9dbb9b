// Load-test servers and clients for the HTTP toolkit, driven by bench/http_wrk.sh:
//   http_bench hello [port]           a trivial GET handler ("hello") on one event-loop thread
//   http_bench sse [port]             an event stream per request: one event, then idle until the client goes
//   http_bench sse-clients URL COUNT  opens COUNT streams, reads the first event of each, then holds them all
//   http_bench json [port]            reads each request body as JSON and answers with its element count
//   http_bench get-seq URL COUNT      COUNT sequential GETs of URL, each through a new Client as a model
//                                     transport makes one per call; prints the milliseconds taken
//   http_bench get-body URL           one GET whose whole body is read; prints the milliseconds and the size
// (driven by bench/http_client.sh). The servers print "port N" once listening.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "elapsed.hpp"
#include "internal/httpx/event_stream.hpp"
#include "internal/httpx/json_request.hpp"
#include "internal/httpx/server.hpp"
#include "platform/http/client.hpp"

using platform::Task;
namespace httpx = internal::httpx;

static Task<void> hello(httpx::Request&, httpx::ResponseWriter& w) {
  w.header.set("Content-Type", "text/plain");
  w.write_header(200);
  co_await w.write("hello");
}

static Task<void> idle_stream(httpx::Request&, httpx::ResponseWriter& w) {
  httpx::EventStreamWriter stream(w);
  stream.write_header(200);
  co_await stream.write_event(std::nullopt, "ready", "{}");
  platform::Event never;
  co_await never.wait();
}

static Task<void> json_count(httpx::Request& req, httpx::ResponseWriter& w) {
  auto v = co_await httpx::JsonRequestReader(req).read_json();
  co_await w.write(std::to_string(v.is_array() ? v.as_array().size() : 1));
}

static Task<void> serve(httpx::Handler handler, int port) {
  httpx::Server server("127.0.0.1", port);
  std::printf("port %d\n", server.port());
  std::fflush(stdout);
  co_await server.serve(std::move(handler));
}

static Task<void> hold_stream(std::string url, int* ready) {
  auto response = co_await platform::http::fetch(platform::http::Method::Get, url);
  httpx::EventStreamReader reader(response);
  auto first = co_await reader.read_event();
  if (first) ++*ready;
  platform::Event never;
  co_await never.wait();
}

static Task<void> clients(std::string url, int count) {
  platform::TaskGroup group;
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    group.spawn(hold_stream(url, &ready));
    if (i % 100 == 99) co_await platform::sleep_ms(10);
  }
  while (ready < count) co_await platform::sleep_ms(10);
  std::printf("ready %d\n", ready);
  std::fflush(stdout);
  co_await group.wait();
}

static Task<void> get_seq(std::string url, int count) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    platform::http::Client client(url);
    auto r = co_await client.get("");
    if (r.status() != 200) throw std::runtime_error("status " + std::to_string(r.status()));
    (void)co_await r.text();
  }
  std::printf("ms %.2f\n", bench::ms_since(t0));
}

static Task<void> get_body(std::string url) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = co_await platform::http::fetch(platform::http::Method::Get, url);
  std::string body = co_await r.text();
  std::printf("ms %.2f bytes %zu\n", bench::ms_since(t0), body.size());
}

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "hello" || mode == "sse" || mode == "json") {
      int port = argc > 2 ? std::atoi(argv[2]) : 0;
      httpx::Handler handler = mode == "hello" ? httpx::Handler(hello)
                               : mode == "sse" ? httpx::Handler(idle_stream)
                                               : httpx::Handler(json_count);
      platform::block_on(serve(std::move(handler), port));
    } else if (mode == "sse-clients" && argc > 3) {
      platform::block_on(clients(argv[2], std::atoi(argv[3])));
    } else if (mode == "get-seq" && argc > 3) {
      platform::block_on(get_seq(argv[2], std::atoi(argv[3])));
    } else if (mode == "get-body" && argc > 2) {
      platform::block_on(get_body(argv[2]));
    } else {
      std::fprintf(stderr,
                   "usage: http_bench hello|sse|json [port] | sse-clients URL COUNT | get-seq URL COUNT | "
                   "get-body URL\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http_bench: %s\n", e.what());
    return 1;
  }
}
