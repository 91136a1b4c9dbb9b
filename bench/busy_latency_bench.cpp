// How fast the built `tarnwick` answers while a tool works on a large record, measured over loopback from a
// thread of the benchmark, request by request, for the time the work takes (the tests of tests/busy_*_test
// check only that the answers come during the work):
//   - a gateway's /health while an agent run's search_files walks 50,000 files under a .gitignore of 600
//     wildcard rules;
//   - the full-screen chat's drawing of each key typed while its tool walks the same tree, and its end after
//     Ctrl-C (tmux's own capture of the screen included);
//   - the coding daemon's answer to one session's tool call while another session patches a 10 MiB file;
//   - a gateway's /health while its run's turn handles a 10 MiB record (a command's output, a write's
//     content).
// Prints, for each, the work's length and the answers' count, median and slowest time in milliseconds.
//
//   TARNWICK_BIN=build/tarnwick bench_busy_latency_bench

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "elapsed.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/http_answer.hpp"
#include "support/provider_env.hpp"
#include "support/scoped_env.hpp"
#include "support/tmux.hpp"

// The bodies below are lambda coroutines awaited where they are made (with_fake_server owns them).
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace testsupport::e2e;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 1000;
constexpr int kRules = 600;
constexpr std::size_t kRecordBytes = std::size_t{10} << 20;
constexpr std::int32_t kWideWindow = 100'000'000;
// The bound of one request or one drawn key: only a hung run reaches it.
constexpr int kHungMs = 90000;

// A git repository (nothing added) of kFolders folders of kFilesPerFolder files each, whose .gitignore holds
// kRules rules of several wildcards that match none of them.
void make_heavy_project(const std::string& dir, const std::string& home) {
  RunOptions o;
  o.env["HOME"] = home;
  o.env["GIT_CONFIG_NOSYSTEM"] = "1";
  o.env["CI"] = std::nullopt;
  auto init = testsupport::run({"git", "init", "-q", dir}, o);
  if (init.status != 0) throw platform::Failure("git init: " + init.err);
  std::string rules;
  for (int r = 0; r < kRules; ++r) rules += "*f*0*0*0*" + std::to_string(r) + "*.tmp\n";
  testsupport::write_file(dir + "/.gitignore", rules);
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = dir + "/d" + std::to_string(d);
    fs::create_directory(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string path = folder + "/f" + std::to_string(100000 + f) + ".txt";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, "x\n", 2) != 2) throw platform::Failure("cannot write " + path);
      ::close(fd);
    }
  }
}

std::string get_request(int port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

std::string post_request(int port, const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// One request over a fresh loopback connection: its time to the answer's head, or -1 when it failed.
std::int64_t timed_request(int port, const std::string& request) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const int ready = ::poll(&p, 1, kHungMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!got.starts_with("HTTP/1.1 ")) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Sends `request` again and again from a thread of its own (10 ms apart), keeping when each started and how
// long its answer took.
class Sampler {
 public:
  Sampler(int port, std::string request)
      : thread_([this, port, request = std::move(request)] {
          while (!stop_) {
            const auto start = Clock::now();
            const std::int64_t ms = timed_request(port, request);
            {
              std::lock_guard lock(mutex_);
              samples_.emplace_back(start, ms);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~Sampler() { finish(); }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The times of the answers to the requests that started within [from, to]; -1 for a failed one.
  std::vector<std::int64_t> between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> out;
    for (const auto& [start, ms] : samples_)
      if (start >= from && start <= to) out.push_back(ms);
    return out;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::int64_t>> samples_;
  std::thread thread_;
};

void report(const std::string& what, double work_ms, std::vector<std::int64_t> ms) {
  std::sort(ms.begin(), ms.end());
  const auto failed = std::count(ms.begin(), ms.end(), -1);
  if (ms.empty()) {
    std::printf("%-58s work %8.0f ms, no answers\n", what.c_str(), work_ms);
    return;
  }
  std::printf("%-58s work %8.0f ms, %3zu answers (%td failed), median %5lld ms, slowest %5lld ms\n",
              what.c_str(), work_ms, ms.size(), failed, static_cast<long long>(ms[ms.size() / 2]),
              static_cast<long long>(ms.back()));
}

FakeReply search_everything() {
  return testsupport::tool_call_reply("search_files",
                                      {{"path", "."}, {"regex", "needle"}, {"kind", "regex"}});
}

// A gateway run whose model asks for `reply` first: /health sampled between the model's first request and
// its second (which carries the tool's result).
void gateway_health(const std::string& what, const std::string& cwd_dir, const std::string& home_dir,
                    FakeReply (*reply)(), bool wide_window) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    if (wide_window)
      support::write_fake_provider(home_dir, model.url() + "/v1", kWideWindow);
    else
      testsupport::write_fake_providers(home_dir, model.url() + "/v1");
    model.push(reply());
    model.set_default(testsupport::text_reply("Done."));
    auto gw =
        co_await platform::run_blocking([&] { return std::make_unique<GatewayProcess>(home_dir, cwd_dir); });
    if (gw->port() == 0) throw platform::Failure("the gateway did not start: " + gw->read_log());
    const std::string bearer = "Authorization: Bearer " + testsupport::gateway_token(home_dir);
    Sampler sampler(gw->port(), get_request(gw->port(), "/health"));
    co_await testsupport::curl_coded_async(gw->url("/v1/agent"),
                                           {"-X", "POST", "-H", bearer, "--data-binary",
                                            R"({"message":"go","model":"fake/m","run_id":"busy1"})"});
    co_await model.wait_for_requests(1);
    const auto called = Clock::now();
    co_await model.wait_for_requests(2);
    const auto answered = Clock::now();
    sampler.finish();
    report(what, std::chrono::duration<double, std::milli>(answered - called).count(),
           sampler.between(called, answered));
  });
}

// The full-screen chat while its tool walks: keys typed one at a time (25 ms apart, for up to a second of
// the walk), each timed until the input line shows it; then Ctrl-C, timed until the chat has ended.
void chat_keys(const std::string& ws, const std::string& home) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    support::write_file(ws + "/.ostrane/products/tarnwick/tarnwick.json",
                        testsupport::models_config_json("P", model.url() + "/v1"));
    model.push(search_everything());
    model.set_default(testsupport::text_reply("Done."));
    const std::string command =
        "cd " + ws + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY GIT_CONFIG_NOSYSTEM=1 " +
        testsupport::tarnwick_bin() + " tui -m P/m; echo \"exit status $?\"; sleep 60";
    testsupport::TmuxSession tmux(command, home, 100, 30);
    if (!co_await platform::run_blocking([&tmux] { return tmux.wait_for("[idle] idle | connected"); }))
      throw platform::Failure("the chat did not start: " + tmux.capture());
    co_await platform::run_blocking([&] {
      tmux.type("find the needle");
      tmux.keys({"Enter"});
    });
    co_await model.wait_for_requests(1);
    const auto walking = Clock::now();
    std::vector<std::int64_t> draws;
    std::string typed;
    while (Clock::now() - walking < std::chrono::milliseconds(1000) && model.requests().size() == 1 &&
           typed.size() < 40) {
      co_await platform::sleep_ms(25);
      typed += 'x';
      draws.push_back(co_await platform::run_blocking([&tmux, typed] {
        const auto start = Clock::now();
        tmux.type("x");
        const auto until = start + std::chrono::milliseconds(kHungMs);
        while (Clock::now() < until && tmux.capture().find("> " + typed) == std::string::npos)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      }));
    }
    const bool still_walking = model.requests().size() == 1;
    report(std::string("chat: keys drawn during a walk") + (still_walking ? "" : " (walk ended)"),
           bench::ms_since(walking), draws);
    const auto pressed = Clock::now();
    co_await platform::run_blocking([&] { tmux.keys({"C-c"}); });
    const bool ended = co_await platform::run_blocking([&tmux] { return tmux.wait_for("exit status 0"); });
    std::printf("%-58s %8.0f ms%s\n", "chat: Ctrl-C to its end during the walk", bench::ms_since(pressed),
                ended ? "" : " (never ended)");
  });
}

std::string tool_exec(const std::string& book, const std::string& session, const std::string& command_id,
                      const std::string& tool, const json::value& arguments) {
  return json::write(json::object{{"protocol", "scrivel.v1"},
                                  {"session_id", session},
                                  {"book_root", book},
                                  {"command_id", command_id},
                                  {"tool", tool},
                                  {"arguments", arguments}});
}

// The coding daemon: session s2's read sampled while session s1 patches a 10 MiB file.
void daemon_patch() {
  TempDir dir;
  const std::string home = dir.path() + "/home", serve = dir.path() + "/serve", book = serve + "/books/b1";
  fs::create_directories(home);
  fs::create_directories(book + "/docs");
  std::string big;
  big.reserve(11u << 20);
  for (int i = 0; big.size() < (10u << 20); ++i) big += "line " + std::to_string(i) + " of the big file\n";
  testsupport::write_file(book + "/docs/big.md", big);
  testsupport::write_file(book + "/docs/small.md", "small\n");
  RunOptions o;
  o.env["HOME"] = home;
  o.env["CI"] = std::nullopt;
  o.env["OPENROUTER_API_KEY"] = "test-key";
  o.cwd = serve;
  auto started = testsupport::run_tarnwick({"daemon", "--detach", "--port", "0", "--serve", serve}, o);
  if (started.status != 0) throw platform::Failure("the daemon did not start: " + started.err);
  const auto info = json::parse(testsupport::read_file(serve + "/.ostrane/products/tarnwick/daemon.json"));
  const int port = static_cast<int>(info.at("port").as_int64());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::pair<std::string, json::object>> cases = {
      {"daemon: another session during a 10 MiB text replacement",
       {{"path", "docs/big.md"},
        {"old_string", "line 7 of the big file\n"},
        {"new_string", "line seven of the big file\n"}}},
      {"daemon: another session during a 10 MiB unified diff",
       {{"path", "docs/big.md"},
        {"diff",
         "--- a/docs/big.md\n+++ b/docs/big.md\n@@\n"
         "-line 300000 of the big file\n+line last-but-some of the big file\n"}}},
  };
  int call = 0;
  for (const auto& [what, arguments] : cases) {
    ++call;
    Sampler sampler(port, post_request(port, "/v1/code/sessions/s2/tool-exec",
                                       tool_exec(book, "s2", "read" + std::to_string(call), "read",
                                                 json::object{{"path", "docs/small.md"}})));
    const auto start = Clock::now();
    testsupport::run({"curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                      tool_exec(book, "s1", "patch" + std::to_string(call), "apply_patch", arguments),
                      base + "/v1/code/sessions/s1/tool-exec"},
                     o);
    const auto end = Clock::now();
    sampler.finish();
    report(what, std::chrono::duration<double, std::milli>(end - start).count(), sampler.between(start, end));
  }
  testsupport::run({"curl", "-s", "-X", "POST", base + "/v1/shutdown"}, o);
  const auto pid = static_cast<pid_t>(info.at("pid").as_int64());
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

FakeReply large_output_call() {
  return testsupport::tool_call_reply(
      "execute_command", json::object{{"command", "head -c " + std::to_string(kRecordBytes / 4 * 3) +
                                                      " /dev/urandom | base64 -w0"},
                                      {"max_output_lines", 10}});
}

FakeReply large_write_call() {
  std::string text;
  text.reserve(kRecordBytes + 64);
  for (int i = 0; text.size() < kRecordBytes; ++i) text += "line " + std::to_string(i) + " of the big file\n";
  return testsupport::tool_call_reply("write_to_file", json::object{{"path", "big.txt"}, {"content", text}});
}

}  // namespace

int main() {
  const testsupport::ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");
  {
    TempDir home, project;
    make_heavy_project(project.path(), home.path());
    gateway_health("gateway: /health during a search_files walk", project.path(), home.path(),
                   &search_everything, false);
    chat_keys(project.path(), home.path());
  }
  daemon_patch();
  for (const auto& [what, reply] :
       {std::pair{"gateway: /health during a turn of a 10 MiB output", &large_output_call},
        std::pair{"gateway: /health during a turn of a 10 MiB write", &large_write_call}}) {
    TempDir home, cwd;
    gateway_health(what, cwd.path(), home.path(), reply, true);
  }
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
