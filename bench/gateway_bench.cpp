// Load figures for the gateway, driven by bench/gateway_bench.sh:
//   gateway_bench constant [port]             the HTTP toolkit's server answering GET /health with a constant
//                                             JSON body, behind the same CORS wrapper (the baseline)
//   gateway_bench load PORT CONNS MS [TOKEN]  CONNS keep-alive connections, each sending GET /health (with
//                                             the bearer token when given) one after another for MS
//                                             milliseconds; prints the requests per second
//   gateway_bench sse CLIENTS EVENTS          a gateway in this process, CLIENTS event-stream readers and
//                                             EVENTS agent events put at once; prints the milliseconds until
//                                             every reader has every event
// The servers print "port N" once listening.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "elapsed.hpp"
#include "gateway/server/core/gateway.hpp"
#include "internal/httpx/event_stream.hpp"
#include "internal/httpx/router.hpp"
#include "internal/httpx/server.hpp"
#include "platform/http/client.hpp"

// Coroutines here take references only to what their caller keeps alive until they end, and lambda
// coroutines capture only while awaited in the statement that calls them (see docs/conventions.md,
// "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

using platform::Task;
namespace httpx = internal::httpx;

namespace {

Task<void> constant(httpx::Request&, httpx::ResponseWriter& w) {
  w.header.set("Content-Type", "application/json");
  w.write_header(200, "OK");
  co_await w.write(R"({"status":"ok","uptime_ms":1,"active_sessions":0,"pending_requests":0})");
}

Task<void> serve_constant(int port) {
  httpx::Server server("127.0.0.1", port);
  std::printf("port %d\n", server.port());
  std::fflush(stdout);
  co_await server.serve(httpx::cors(constant));
}

// One connection's loop: a request, then its whole answer (Content-Length framing), until the deadline.
long run_connection(int port, const std::string& request, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  long done = 0;
  std::string buffer;
  char chunk[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      break;
    for (;;) {
      auto head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto at = buffer.find("Content-Length: ");
        std::size_t length = at < head_end ? std::strtoul(buffer.c_str() + at + 16, nullptr, 10) : 0;
        if (buffer.size() >= head_end + 4 + length) {
          buffer.erase(0, head_end + 4 + length);
          break;
        }
      }
      auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return done;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    ++done;
  }
  ::close(fd);
  return done;
}

void load(int port, int connections, int ms, const char* token) {
  const char* path = std::getenv("LOAD_PATH");  // GET /health unless given
  std::string request = "GET " + std::string(path ? path : "/health") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token != nullptr) request += "Authorization: Bearer " + std::string(token) + "\r\n";
  request += "\r\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(connections));
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] { total += run_connection(port, request, deadline); });
  for (auto& t : threads) t.join();
  std::printf("%.0f\n", static_cast<double>(total.load()) * 1000.0 / ms);
}

Task<void> sse(int clients, int events) {
  auto home = std::filesystem::temp_directory_path() / ("gateway-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  gateway::server::GatewayOptions options;
  options.port = 0;
  options.home = home.string();
  options.cwd = home.string();
  options.logger = internal::pino::Logger();
  options.agent_event_capacity = static_cast<std::size_t>(events);
  auto gw = co_await gateway::server::Gateway::create(std::move(options));
  platform::TaskGroup group;
  group.spawn_background(gw->start());
  int finished = 0;
  platform::Event all_done;
  platform::Event all_connected;
  int connected = 0;
  for (int i = 0; i < clients; ++i) {
    group.spawn([](std::shared_ptr<gateway::server::Gateway> g, int expected, int& count, int total_clients,
                   platform::Event& ready, int& done, int total, platform::Event& end) -> Task<void> {
      platform::http::Client client("http://127.0.0.1:" + std::to_string(g->port()));
      auto response = co_await client.get("/v1/events", {{"Authorization", "Bearer " + g->auth_token()}});
      httpx::EventStreamReader reader(response);
      co_await reader.read_event();
      if (++count == total_clients) ready.notify_all();
      for (int seen = 0; seen < expected; ++seen) co_await reader.read_event();
      if (++done == total) end.notify_all();
      response.close();
    }(gw, events, connected, clients, all_connected, finished, clients, all_done));
  }
  while (connected < clients) co_await all_connected.wait();
  co_await platform::sleep_ms(100);  // every stream is following the log
  auto start = std::chrono::steady_clock::now();
  std::string content(200, 'x');
  for (int i = 0; i < events; ++i)
    gw->publish_agent_event({"run-" + std::to_string(i % 7), "text", std::nullopt, content, std::nullopt});
  while (finished < clients) co_await all_done.wait();
  auto ms = bench::ms_since(start);
  std::printf("%.1f\n", ms);
  std::fflush(stdout);
  gw->request_shutdown();
  group.cancel();
  co_await group.wait();
  std::filesystem::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "constant") {
    platform::block_on(serve_constant(argc > 2 ? std::atoi(argv[2]) : 0));
  } else if (mode == "load" && argc >= 5) {
    load(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argc > 5 ? argv[5] : nullptr);
  } else if (mode == "sse" && argc >= 4) {
    platform::block_on(sse(std::atoi(argv[2]), std::atoi(argv[3])));
  } else {
    std::fprintf(stderr,
                 "usage: gateway_bench constant [port] | load PORT CONNS MS [TOKEN] | sse CLIENTS EVENTS\n");
    return 2;
  }
  return 0;
}

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
