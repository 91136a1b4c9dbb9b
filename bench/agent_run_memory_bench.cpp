// The gateway's resident size across agent runs that each carry a large message: the built `tarnwick
// gateway` under a temporary HOME takes N runs (POST /v1/agent) whose message is 5 MiB of text.
//
// Completing runs (the default): a loopback fake model answers each at once; the runs are posted one after
// another, each waited for until it completed. Prints the gateway's resident size (VmRSS of
// /proc/<pid>/status) after the first run and after the last, and the growth per run.
//
// Failing runs ("failing"): the model's address is a loopback port nobody listens on, so every attempt is
// refused and each run goes through its retries, then fails. The runs are posted one after another without
// waiting, so all of them are in their retries at once. Prints the resident size before the first post,
// 5 s after the last post (the runs in flight) and once every run has ended, each growth also in copies of
// the message per run.
//
//   TARNWICK_BIN=build/tarnwick bench_agent_run_memory_bench [runs] [failing]

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "agent/testing.hpp"
#include "platform/json/value.hpp"
#include "support/gateway_process.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::GatewayProcess;

constexpr std::size_t kMessageBytes = 5u << 20;

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

Task<std::string> curl(std::vector<std::string> argv) {
  co_return co_await platform::run_blocking([argv = std::move(argv)] {
    testsupport::RunOptions o;
    o.env["CI"] = std::nullopt;
    o.timeout_ms = 120000;
    return testsupport::run(argv, o).out;
  });
}

// A loopback port that refuses connections: one the kernel handed out and that was closed again.
int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw platform::Failure(std::string("no loopback port: ") + std::strerror(errno));
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Bench {
  std::string text;
  testsupport::TempDir home, cwd, scratch;
  std::unique_ptr<GatewayProcess> gw;
  std::string bearer;

  Task<void> start(const std::string& model_url) {
    while (text.size() < kMessageBytes) text += "a line of a large message carried by an agent run\n";
    support::write_fake_provider(home.path(), model_url + "/v1");
    gw = co_await platform::run_blocking([&] {
      return std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::vector<std::string>{}, SIGTERM);
    });
    if (gw->port() == 0) throw platform::Failure("gateway did not start: " + gw->read_log());
    bearer = testsupport::gateway_bearer(home.path());
  }

  Task<void> post(const std::string& id) {
    const std::string body_file = scratch.file("body.json");
    testsupport::write_file(body_file, platform::json::write(platform::json::object{
                                           {"message", text}, {"model", "fake/m"}, {"run_id", id}}));
    auto accepted = co_await curl(
        {"curl", "-s", "-X", "POST", "-H", bearer, "--data-binary", "@" + body_file, gw->url("/v1/agent")});
    if (accepted.find("accepted") == std::string::npos)
      throw platform::Failure("run not accepted: " + accepted.substr(0, 300));
  }

  // Waits until the run has the status `want`; the other final status is a failure of the bench.
  Task<void> wait_for(const std::string& id, const std::string& want, int tries) {
    const std::string other = want == "completed" ? "failed" : "completed";
    for (int i = 0;; ++i) {
      auto doc = co_await curl({"curl", "-s", "-H", bearer, gw->url("/v1/runs/" + id)});
      if (doc.find("\"status\":\"" + want + "\"") != std::string::npos) co_return;
      if (i == tries) throw platform::Failure("run did not end: " + doc.substr(0, 300));
      if (doc.find("\"status\":\"" + other + "\"") != std::string::npos)
        throw platform::Failure("run " + other + ": " + doc.substr(0, 300));
      co_await platform::sleep_ms(20);
    }
  }
};

void completing(int runs) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    model.set_default(agent::testing::text_reply({"noted"}));
    model.keep_bodies(false);
    Bench b;
    co_await b.start(model.url());
    double first = 0;
    for (int n = 1; n <= runs; ++n) {
      const std::string id = "r" + std::to_string(n);
      co_await b.post(id);
      co_await b.wait_for(id, "completed", 1500);
      if (n == 1) first = rss_mib(b.gw->pid());
    }
    const double last = rss_mib(b.gw->pid());
    std::printf(
        "gateway VmRSS: after run 1 %.1f MiB, after run %d %.1f MiB, growth %.1f MiB (%.2f MiB a run)\n",
        first, runs, last, last - first, (last - first) / (runs - 1));
  });
}

void failing(int runs) {
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    Bench b;
    co_await b.start("http://127.0.0.1:" + std::to_string(refused_port()));
    const double message_mib = static_cast<double>(b.text.size()) / (1 << 20);
    const auto growth = [&](const char* when, double before, double now) {
      const double per_run = (now - before) / runs;
      std::printf(
          "gateway VmRSS %s: %.1f MiB, growth %.1f MiB (%.2f MiB a run, %.2f copies of its message)\n", when,
          now, now - before, per_run, per_run / message_mib);
    };
    const double before = rss_mib(b.gw->pid());
    std::printf("gateway VmRSS before the first run: %.1f MiB\n", before);
    for (int n = 1; n <= runs; ++n) co_await b.post("r" + std::to_string(n));
    co_await platform::sleep_ms(5000);
    growth("5 s after the last post", before, rss_mib(b.gw->pid()));
    // Each run's retries take about half a minute after its post.
    for (int n = 1; n <= runs; ++n) co_await b.wait_for("r" + std::to_string(n), "failed", 6000);
    growth("once every run failed", before, rss_mib(b.gw->pid()));
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 80;
  if (argc > 2 && std::string(argv[2]) == "failing") {
    failing(runs);
  } else {
    completing(runs);
  }
}

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
