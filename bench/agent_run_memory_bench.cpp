// The gateway's resident size across agent runs that each carry a large message: the built `tarnwick
// gateway` under a temporary HOME takes N runs (POST /v1/agent, one after another, each waited for until it
// completed) whose message is 5 MiB of text; a loopback fake model answers each at once. Prints the
// gateway's resident size (VmRSS of /proc/<pid>/status) after the first run and after the last, and the
// growth per run.
//
//   TARNWICK_BIN=build/tarnwick bench_agent_run_memory_bench [runs]

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "agent/testing.hpp"
#include "platform/json.hpp"
#include "support/gateway_process.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::GatewayProcess;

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

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 80;
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    model.set_default(agent::testing::text_reply({"noted"}));
    testsupport::TempDir home, cwd, scratch;
    support::write_fake_provider(home.path(), model.url() + "/v1");
    auto gw = co_await platform::run_blocking([&] {
      return std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::vector<std::string>{}, SIGTERM);
    });
    if (gw->port() == 0) throw platform::Failure("gateway did not start: " + gw->read_log());
    const std::string bearer = testsupport::gateway_bearer(home.path());
    std::string text;
    while (text.size() < (5u << 20)) text += "a line of a large message carried by an agent run\n";
    double first = 0;
    for (int n = 1; n <= runs; ++n) {
      const std::string id = "r" + std::to_string(n);
      const std::string body_file = scratch.file("body.json");
      testsupport::write_file(body_file, platform::json::write(platform::json::object{
                                             {"message", text}, {"model", "fake/m"}, {"run_id", id}}));
      auto accepted = co_await curl(
          {"curl", "-s", "-X", "POST", "-H", bearer, "--data-binary", "@" + body_file, gw->url("/v1/agent")});
      if (accepted.find("accepted") == std::string::npos)
        throw platform::Failure("run not accepted: " + accepted.substr(0, 300));
      for (int i = 0;; ++i) {
        auto doc = co_await curl({"curl", "-s", "-H", bearer, gw->url("/v1/runs/" + id)});
        if (doc.find("\"status\":\"completed\"") != std::string::npos) break;
        if (i == 1500) throw platform::Failure("run did not end: " + doc.substr(0, 300));
        if (doc.find("\"status\":\"failed\"") != std::string::npos)
          throw platform::Failure("run failed: " + doc);
        co_await platform::sleep_ms(20);
      }
      if (n == 1) first = rss_mib(gw->pid());
    }
    const double last = rss_mib(gw->pid());
    std::printf(
        "gateway VmRSS: after run 1 %.1f MiB, after run %d %.1f MiB, growth %.1f MiB (%.2f MiB a run)\n",
        first, runs, last, last - first, (last - first) / (runs - 1));
  });
}

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
