// GET /v1/health from 50 keep-alive connections at once (40 requests each) against the coding daemon (CORS,
// the peer-user check per connection, two log lines per request), and against the bare HTTP server of the
// toolkit answering a constant body of the same size. The daemon's log lines go to /dev/null while measuring.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "internal/httpx/server.hpp"
#include "platform/http/client.hpp"
#include "platform/json/value.hpp"
#include "quiet_stdout.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/fsx.hpp"

namespace {

constexpr int kConnections = 50;
constexpr int kRequestsEach = 40;

platform::Task<void> client_loop(std::string url, int count) {
  platform::http::Client client(url);
  for (int i = 0; i < count; ++i) {
    auto response = co_await client.get("/v1/health");
    co_await response.text();
  }
}

// Serves with `serve` while 50 clients make their requests.
platform::Task<void> load(platform::Task<void> serve, int port) {
  platform::TaskGroup server;
  server.spawn(std::move(serve));
  {
    platform::TaskGroup clients;
    for (int c = 0; c < kConnections; ++c)
      clients.spawn(client_loop("http://127.0.0.1:" + std::to_string(port), kRequestsEach));
    co_await clients.wait();
  }
  server.cancel();
  co_await server.wait();
}

void DaemonHealth(benchmark::State& state) {
  testsupport::TempDir dir;
  if (state.range(0) == 0) {
    // The setting that turns the peer-user check off.
    std::string product = dir.path() + "/.ostrane/products/tarnwick";
    platform::block_on(trelmont::fsx::make_directory(product, true, true));
    testsupport::write_file(product + "/tarnwick.json", R"({"daemon":{"allow_other_users":true}})");
  }
  bench::QuietStdout quiet;
  auto daemon =
      platform::block_on(scrivel::Daemon::create("/proc/self/exe", 0, dir.path(), dir.path(), dir.path()));
  // The signal number serve() ends with is of no interest here.
  auto serve = [](scrivel::Daemon& d) -> platform::Task<void> { co_await d.serve(); };
  for (auto _ : state) platform::block_on(load(serve(*daemon), daemon->port));
  state.SetItemsProcessed(state.iterations() * kConnections * kRequestsEach);
}
// Argument 1: each connection's peer user checked; 0: the check turned off.
BENCHMARK(DaemonHealth)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

platform::Task<void> constant(internal::httpx::Request&, internal::httpx::ResponseWriter& writer) {
  static const std::string body = platform::json::write(scrivel::tarnwick_health_json(8090));
  writer.header.set("Content-Type", "application/json");
  writer.write_header(200, "OK");
  co_await writer.write(body);
}

void ConstantBody(benchmark::State& state) {
  internal::httpx::Server server("127.0.0.1", 0);
  for (auto _ : state) platform::block_on(load(server.serve(constant), server.port()));
  state.SetItemsProcessed(state.iterations() * kConnections * kRequestsEach);
}
BENCHMARK(ConstantBody)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
