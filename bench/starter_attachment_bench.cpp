// Fetching and materialising one large starter attachment from a loopback fake of the Feishu open API
// (tenant token, then the message resource), beside curl downloading the same resource to a file. Each side
// runs as a child process of this program, which serves the fake API, so wall time and peak RSS are the
// child's alone. Prints both and their ratios.
//
//   bench_starter_attachment_bench [mebibytes] [rounds]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "elapsed.hpp"
#include "gateway/server/attachments/starter_attachments.hpp"
#include "job/proposal/intake.hpp"
#include "platform/loop/async.hpp"
#include "support/fake_http.hpp"
#include "support/run.hpp"

extern char** environ;

namespace {

namespace json = boost::json;
using platform::Task;
using Clock = std::chrono::steady_clock;

struct Measure {
  double wall_ms = 0;
  long max_rss_kib = 0;
  int status = 0;
};

// Runs the program to its end: wall time, peak RSS and exit status of that child alone.
// The peak RSS comes from /usr/bin/time, a small process that forks the measured one (a child spawned from
// this process would count this process's own memory in its peak).
Measure run_child(std::vector<std::string> command, const std::string& rss_file) {
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", rss_file};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Measure m;
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    m.status = -1;
    return m;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  m.wall_ms = bench::ms_since(start);
  m.max_rss_kib = std::atol(testsupport::read_file(rss_file).c_str());
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

// The child side: one run input naming the resource, materialised into `workspace` through the open API.
int fetch_main(const std::string& base_url, const std::string& workspace, std::size_t max_bytes) {
  json::value input = json::object{
      {"message_id", "om_1"},
      {"channel_id", "feishu"},
      {"account_id", "main"},
      {"starter_attachments",
       json::array{job::E2EStarterAttachment{"file_big", "application/octet-stream", "feishu://file/file_big",
                                             "big.bin", std::nullopt, std::nullopt}
                       .to_json()}}};
  gateway::server::StarterAttachmentSettings settings;
  settings.max_bytes = max_bytes;
  json::value account = json::object{{"appId", "cli"}, {"appSecret", "s"}, {"domain", base_url}};
  gateway::server::StarterAttachmentFetcher fetcher =
      [account, settings](job::E2EStarterAttachment a, std::optional<json::value>,
                          gateway::server::StarterAttachmentDestination destination)
      -> Task<gateway::server::StarterAttachmentFetch> {
    co_return co_await gateway::server::fetch_feishu_starter_attachment(account, "om_1", a.id, "file",
                                                                        std::move(destination), settings);
  };
  auto out = platform::block_on(
      gateway::server::materialize_starter_attachments_for_workspace(workspace, input, std::move(fetcher)));
  const json::value& entry = out->as_object().at("materialized_starter_attachments").as_array().at(0);
  if (entry.at("status") != "materialized") {
    std::fprintf(stderr, "%s\n", json::serialize(entry).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "fetch")
    return fetch_main(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t size = mib << 20;
  const std::string self = "/proc/self/exe";
  char exe[4096] = {};
  ssize_t n = ::readlink(self.c_str(), exe, sizeof exe - 1);
  const std::string program = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string(argv[0]);

  testsupport::TempDir dir;
  platform::block_on([](std::string program, std::string dir, std::size_t size, int rounds) -> Task<void> {
    testsupport::FakeHttpServer server;
    server.set_default_for(
        "/open-apis/auth/v3/tenant_access_token/internal",
        testsupport::FakeReply::json(
            200, json::object{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-1"}, {"expire", 7200}}));
    testsupport::FakeReply file;
    file.body = std::string(size, 'x');
    file.headers = {{"Content-Type", "application/octet-stream"}};
    server.set_default_for("/open-apis/im/v1/messages/om_1/resources/file_big", std::move(file));
    const std::string url = server.url();
    std::vector<Measure> ours, curls;
    for (int i = 0; i < rounds; ++i) {
      const std::string workspace = dir + "/w" + std::to_string(i);
      ours.push_back(co_await platform::run_blocking([&] {
        return run_child({program, "fetch", url, workspace, std::to_string(size + 1)}, dir + "/rss");
      }));
      curls.push_back(co_await platform::run_blocking([&] {
        return run_child({"curl", "-s", "-o", dir + "/curl.bin", "-H", "Authorization: Bearer t-1",
                          url + "/open-apis/im/v1/messages/om_1/resources/file_big?type=file"},
                         dir + "/rss");
      }));
    }
    auto median = [](std::vector<Measure> v, auto field) {
      std::vector<double> xs;
      for (const auto& m : v) xs.push_back(static_cast<double>(m.*field));
      std::sort(xs.begin(), xs.end());
      return xs[xs.size() / 2];
    };
    for (const auto& v : {ours, curls})
      for (const auto& m : v)
        if (m.status != 0) std::fprintf(stderr, "a child failed with status %d\n", m.status);
    const double ours_ms = median(ours, &Measure::wall_ms), curl_ms = median(curls, &Measure::wall_ms);
    const double ours_rss = median(ours, &Measure::max_rss_kib) / 1024.0;
    const double curl_rss = median(curls, &Measure::max_rss_kib) / 1024.0;
    std::printf("%zu MiB attachment, median of %d rounds\n", size >> 20, rounds);
    std::printf("  fetch + materialise : %8.1f ms  peak RSS %6.1f MiB\n", ours_ms, ours_rss);
    std::printf("  curl download       : %8.1f ms  peak RSS %6.1f MiB\n", curl_ms, curl_rss);
    std::printf("  wall ratio %.2fx (goal <= 1.5x), peak RSS %s 40 MiB\n", ours_ms / curl_ms,
                ours_rss < 40 ? "under" : "over");
    co_await server.stop();
  }(program, dir.path(), size, rounds));
  return 0;
}
