// A request body past a server's bound is refused 413 before it is read, and the refusal reaches every
// kind of client, those that write their whole body before they read included: the built gateway, coding
// daemon and task server drop what a client still sends after the refusal (while it goes on sending, half
// a minute at most) instead of resetting the connection under its write. A table of clients (Python's
// http.client, httpx, curl with and without Expect, Node's http and fetch, a raw socket) sends bodies just
// past the bound, 8 MiB and 90 MiB past it, several times each, since a reset races the answer; the
// server's other refusals that leave a body unread (framing, Host, token) reach a raw client as well; the
// lingering close follows the client's pace: a slow sender is kept, a silent or endless one is cut within
// the bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/http/server.hpp"
#include "support/http_servers.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"

namespace refused_body_e2e {
namespace {

using testsupport::ServedHttp;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr int kRounds = 3;

struct Route {
  std::string server, target;
  std::size_t bound;  // the server's bound on this route's body
};

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {{"gateway", "/v1/jobs", 10 * kMiB},
                                           {"daemon", "/v1/code/sessions/s1/commands", 64 * kMiB},
                                           {"daemon", "/v1/task", 64 * kMiB},
                                           {"task server", "/v1/message", 64 * kMiB}};
  return table;
}

// Sends `rounds` requests of a `size` byte body, each writing the whole body before it reads the answer,
// and prints what each met: the status code, or the failure.
constexpr const char* kPythonClient = R"(import http.client, sys, time
port, target, auth, size, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
def body():
    piece, left = b" " * 65536, size
    while left > 0:
        yield piece[:min(left, len(piece))]
        left -= len(piece)
for _ in range(rounds):
    headers = {"Content-Type": "application/json", "Content-Length": str(size)}
    if auth:
        name, value = auth.split(": ", 1)
        headers[name] = value
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    started = time.monotonic()
    try:
        conn.request("POST", target, body=body(), headers=headers)
        print(conn.getresponse().status)
    except Exception as e:
        print(f"{type(e).__name__} after {int((time.monotonic() - started) * 1000)} ms")
    conn.close()
)";

// The same through httpx (Debian's, under the system's Python): it writes the whole body before it reads,
// and met a WriteError where the server reset the connection under its write. The body goes as 64 KiB
// pieces with its Content-Length: given as one bytes object, httpx copies what is left of it after every
// partial send (quadratic in its size), and beside four busy processes a core a 154 MiB body then took 20 to
// 30 s of the client's own CPU to send, whatever the server drained, and ran into the lingering close's
// bound; as pieces it goes at the pace the server reads.
constexpr const char* kHttpxClient = R"(import sys, time
import httpx
port, target, auth, size, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
headers = {"Content-Type": "application/json", "Content-Length": str(size)}
if auth:
    name, value = auth.split(": ", 1)
    headers[name] = value
def body():
    piece, left = b" " * 65536, size
    while left > 0:
        yield piece[:min(left, len(piece))]
        left -= len(piece)
with httpx.Client(timeout=60, trust_env=False) as client:
    for _ in range(rounds):
        started = time.monotonic()
        try:
            print(client.post(f"http://127.0.0.1:{port}{target}", content=body(), headers=headers).status_code)
        except Exception as e:
            print(f"{type(e).__name__} after {int((time.monotonic() - started) * 1000)} ms")
)";

// The same through Node's http module or its fetch (the last argument says which); a status read counts
// even when the write fails after it.
constexpr const char* kNodeClient = R"(const http = require('http');
const [port, target, auth, size, rounds, kind] = process.argv.slice(2);
const headers = {'Content-Type': 'application/json'};
if (auth) headers[auth.slice(0, auth.indexOf(': '))] = auth.slice(auth.indexOf(': ') + 2);
function viaHttp() {
  const started = Date.now();
  return new Promise(resolve => {
    let status = null;
    const req = http.request({host: '127.0.0.1', port, path: target, method: 'POST',
                              headers: {...headers, 'Content-Length': size}});
    req.on('response', r => { status = String(r.statusCode); r.resume(); r.on('end', () => resolve(status)); });
    req.on('error', e => resolve(status || `error ${e.code} after ${Date.now() - started} ms`));
    const piece = Buffer.alloc(65536, 32);
    let left = Number(size);
    (function pump() {
      while (left > 0) {
        const n = Math.min(left, piece.length);
        left -= n;
        if (!req.write(piece.subarray(0, n))) return req.once('drain', pump);
      }
      req.end();
    })();
  });
}
async function viaFetch() {
  const started = Date.now();
  try {
    const r = await fetch(`http://127.0.0.1:${port}${target}`,
                          {method: 'POST', headers, body: Buffer.alloc(Number(size), 32)});
    await r.arrayBuffer();
    return String(r.status);
  } catch (e) {
    return `error ${(e.cause && e.cause.code) || e.message} after ${Date.now() - started} ms`;
  }
}
(async () => {
  for (let i = 0; i < Number(rounds); i++) console.log(await (kind === 'fetch' ? viaFetch() : viaHttp()));
})();
)";

// The suite's servers and the clients' scripts and body files.
class RefusedBody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servers_ = new testsupport::HttpServers();
    files_ = new testsupport::TempDir();
    testsupport::write_file(files_->file("client.py"), kPythonClient);
    testsupport::write_file(files_->file("client.js"), kNodeClient);
    testsupport::write_file(files_->file("client_httpx.py"), kHttpxClient);
  }
  static void TearDownTestSuite() {
    delete servers_;
    delete files_;
    servers_ = nullptr;
    files_ = nullptr;
  }
  void SetUp() override {
    for (const auto& s : servers_->list) ASSERT_NE(s.port, 0) << s.name;
  }

  // What one client met for each of `rounds` requests with a body of `size` bytes to `target`: the status
  // code, or the failure it met instead.
  using Client = std::function<std::vector<std::string>(const ServedHttp&, const std::string& target,
                                                        std::size_t size, int rounds)>;

  // Whether what a client met is a failure it met only after the lingering close's bound in all had
  // passed since its request began ("<failure> after <ms> ms"): a client that takes longer than that to send
  // its body (a machine loaded many times over) is cut there by design, as nginx cuts it, and reads no
  // answer. A failure sooner is a fault of the server.
  static bool cut_at_the_linger_bound(const std::string& one) {
    static const std::regex after(" after ([0-9]+) ms$");
    std::smatch m;
    return std::regex_search(one, m, after) && std::stoll(m[1]) >= platform::http::kLingerTotalMs;
  }

  // Every route, every size past its bound, kRounds times: each answer read is the 413, unless the client
  // was still sending when the lingering close's bound passed. The verdict does not depend on the pace the
  // machine lets a client send at; the figures line counts the rounds the bound cut.
  static void expect_every_refusal_read(const std::string& name, const Client& client) {
    int cut = 0;
    for (const auto& route : routes()) {
      const auto& server = servers_->get(route.server);
      for (std::size_t past : {std::size_t{1}, 8 * kMiB, 90 * kMiB}) {
        const std::size_t size = route.bound + past;
        const auto seen = client(server, route.target, size, kRounds);
        std::ostringstream what;
        what << name << ", " << route.server << " " << route.target << ", " << size << " bytes";
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRounds)) << what.str();
        for (const auto& one : seen) {
          if (one != "413" && cut_at_the_linger_bound(one)) {
            ++cut;
            std::cout << "[ figures ] " << what.str() << ": " << one
                      << ", past the lingering close's bound\n";
            continue;
          }
          EXPECT_EQ(one, "413") << what.str();
        }
      }
    }
    std::cout << "[ figures ] " << name << ": " << cut
              << " round(s) still sending at the lingering close's bound\n";
  }

  // The Authorization line without its line end ("" when the server needs none).
  static std::string auth_of(const ServedHttp& s) { return s.auth.substr(0, s.auth.find("\r\n")); }
  static std::string url(const ServedHttp& s, const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(s.port) + target;
  }
  // The output lines of a client script run with `args`.
  static std::vector<std::string> lines_of(const std::vector<std::string>& argv) {
    testsupport::RunOptions options;
    options.env = {{"CI", std::nullopt}, {"HOME", servers_->home.path()}};
    options.timeout_ms = 240000;
    auto r = testsupport::run(argv, options);
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    if (r.status != 0) out.push_back("exit " + std::to_string(r.status) + ": " + r.err);
    return out;
  }
  // A sparse file of `size` bytes for curl to upload.
  static std::string body_file(std::size_t size) {
    std::string path = files_->file("body-" + std::to_string(size));
    if (!std::filesystem::exists(path)) {
      testsupport::write_file(path, "");
      std::filesystem::resize_file(path, size);
    }
    return path;
  }
  static Client curl(const std::string& expect) {
    return [expect](const ServedHttp& s, const std::string& target, std::size_t size, int rounds) {
      std::vector<std::string> seen;
      for (int i = 0; i < rounds; ++i) {
        std::vector<std::string> argv{"curl",       "-s",
                                      "--noproxy",  "*",
                                      "--max-time", "60",
                                      "-o",         "/dev/null",
                                      "-w",         "%{http_code} %{time_total}",
                                      "-X",         "POST",
                                      "-T",         body_file(size),
                                      "-H",         "Content-Type: application/json",
                                      "-H",         expect};
        if (!s.auth.empty()) argv.insert(argv.end(), {"-H", auth_of(s)});
        argv.push_back(url(s, target));
        const auto started = std::chrono::steady_clock::now();
        auto out = lines_of(argv);
        std::string one;
        for (const auto& line : out) one += (one.empty() ? "" : " ") + line;
        // "413 0.012" when the status came; else what curl said and how long it took.
        if (one.starts_with("413 ")) {
          one = "413";
        } else {
          one += " after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count()) +
                 " ms";
        }
        seen.push_back(one);
      }
      return seen;
    };
  }
  static bool has_node() { return testsupport::run({"node", "--version"}).status == 0; }
  static Client node(const std::string& kind) {
    return [kind](const ServedHttp& s, const std::string& target, std::size_t size, int rounds) {
      return lines_of({"node", files_->file("client.js"), std::to_string(s.port), target, auth_of(s),
                       std::to_string(size), std::to_string(rounds), kind});
    };
  }

  static testsupport::HttpServers* servers_;
  static testsupport::TempDir* files_;
};

testsupport::HttpServers* RefusedBody::servers_ = nullptr;
testsupport::TempDir* RefusedBody::files_ = nullptr;

TEST_F(RefusedBody, PythonsHttpClientReadsThe413) {
  expect_every_refusal_read(
      "python http.client", [](const ServedHttp& s, const std::string& target, std::size_t size, int rounds) {
        return lines_of({"python3", files_->file("client.py"), std::to_string(s.port), target, auth_of(s),
                         std::to_string(size), std::to_string(rounds)});
      });
}

TEST_F(RefusedBody, HttpxReadsThe413) {
  if (testsupport::run({"/usr/bin/python3", "-c", "import httpx"}).status != 0)
    GTEST_SKIP() << "httpx is not installed for /usr/bin/python3 (Debian: python3-httpx)";
  expect_every_refusal_read(
      "httpx", [](const ServedHttp& s, const std::string& target, std::size_t size, int rounds) {
        return lines_of({"/usr/bin/python3", files_->file("client_httpx.py"), std::to_string(s.port), target,
                         auth_of(s), std::to_string(size), std::to_string(rounds)});
      });
}

TEST_F(RefusedBody, CurlReadsThe413WithAndWithoutExpect) {
  expect_every_refusal_read("curl without Expect", curl("Expect:"));
  expect_every_refusal_read("curl with Expect", curl("Expect: 100-continue"));
}

TEST_F(RefusedBody, NodesHttpAndFetchReadThe413) {
  if (!has_node()) GTEST_SKIP() << "node is not installed";
  expect_every_refusal_read("node http", node("http"));
  expect_every_refusal_read("node fetch", node("fetch"));
}

TEST_F(RefusedBody, ARawClientThatWritesTheWholeBodyReadsThe413) {
  expect_every_refusal_read(
      "raw socket", [](const ServedHttp& s, const std::string& target, std::size_t size, int rounds) {
        std::vector<std::string> seen;
        const std::string piece(kMiB, ' ');
        for (int i = 0; i < rounds; ++i) {
          const auto started = std::chrono::steady_clock::now();
          testsupport::RawConnection c(s.port, 20000);
          bool whole = c.send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.auth +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(size) +
                              "\r\n\r\n");
          for (std::size_t sent = 0; whole && sent < size; sent += piece.size())
            whole = c.send(std::string_view(piece).substr(0, std::min(piece.size(), size - sent)));
          if (!whole) {
            seen.push_back("reset while sending after " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count()) +
                           " ms");
            continue;
          }
          std::string answer = c.read_to_end();
          seen.push_back(answer.starts_with("HTTP/1.1 ") ? answer.substr(9, 3) : "no answer: " + answer);
        }
        return seen;
      });
}

// Every other answer that closes a connection with its body unread reaches the raw client too: framing the
// server refuses, a Host it does not serve, a wrong token, a body left unread past what the server drains.
TEST_F(RefusedBody, EveryEarlyRefusalWithTheBodyUnreadIsRead) {
  const std::string body(16 * kMiB, ' ');
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string server, name, request, status;
  };
  std::vector<Case> cases;
  for (const auto& s : servers_->list) {
    const std::string target = s.name == "gateway"  ? "/v1/jobs"
                               : s.name == "daemon" ? "/v1/task"
                                                    : "/v1/message";
    const std::string line = "POST " + target + " HTTP/1.1\r\n", host = "Host: 127.0.0.1\r\n";
    cases.push_back({s.name, "two Host fields", line + host + host + s.auth + json + length, "400"});
    cases.push_back(
        {s.name, "a coding it cannot decode",
         line + host + s.auth + json + "Transfer-Encoding: gzip, chunked\r\n\r\n1000000\r\n" + body, "501"});
    cases.push_back({s.name, "a chunk size that is no number",
                     line + host + s.auth + json + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body, "400"});
    cases.push_back({s.name, "a Host it does not serve",
                     line + "Host: rebound.example\r\n" + s.auth + json + length, "403"});
  }
  cases.push_back(
      {"gateway", "a wrong token",
       "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n" + json + length,
       "401"});
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      testsupport::RawConnection conn(servers_->get(c.server).port, 20000);
      ASSERT_TRUE(conn.send(c.request)) << c.server << ", " << c.name << ": reset while sending";
      std::string answer = conn.read_to_end();
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << c.server << ", " << c.name;
    }
  }
}

// After the refusal the server drops what the client still sends while the client goes on sending: one
// that writes its body slowly (pauses well under the idle bound, well past it in all) reads the 413 after
// its whole body; one that falls silent is cut about the idle bound after its last byte; one that never
// stops is cut at thirty seconds after the answer or once 256 MiB came, whichever is first. Each kind runs
// against every server at once, each on its own connection.
TEST_F(RefusedBody, ALingeringCloseFollowsTheClientsPaceWithinItsBounds) {
  // The lingering close's total bound after the answer; a client goes on past it by a hung run's margin.
  constexpr std::int64_t kTotalBoundMs = 30000;
  enum class Pace { Slow, Stalls, Trickles, Floods };
  struct Kind {
    const char* name;
    Pace pace;
  };
  const Kind kinds[] = {{"a slow sender", Pace::Slow},
                        {"a sender that stalls", Pace::Stalls},
                        {"a sender that never stops, slowly", Pace::Trickles},
                        {"a sender that never stops, fast", Pace::Floods}};
  struct Outcome {
    std::string status;        // what the client read of the answer
    bool kept = true;          // every send went through
    bool probe_kept = false;   // the connection took a byte after a short silence
    std::int64_t cut_ms = -1;  // from the answer to the cut; -1 when never cut
    std::size_t sent = 0;      // bytes sent after the answer
  };
  using clock = std::chrono::steady_clock;
  auto ms_since = [](clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
  };
  // A byte the server no longer reads is answered with a reset, so the second of two sends fails.
  auto probe = [](testsupport::RawConnection& c) {
    bool alive = c.send("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return alive && c.send("x");
  };
  auto run = [&](const ServedHttp& s, const Route& route, Pace pace, Outcome& out) {
    testsupport::RawConnection c(s.port, 60000);
    const std::string head = "POST " + route.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.auth +
                             "Content-Type: application/json\r\nContent-Length: ";
    const std::string piece(64 << 10, ' ');
    if (pace == Pace::Slow) {
      // 20 pieces, 800 ms apart: about sixteen seconds in all, past the idle bound, then the answer is read.
      const std::size_t size = route.bound + 20 * piece.size();
      out.kept = c.send(head + std::to_string(size) + "\r\n\r\n" + std::string(route.bound, ' '));
      for (int i = 0; i < 20 && out.kept; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        out.kept = c.send(piece);
      }
      std::string answer = c.read_to_end();
      out.status = answer.substr(0, 12);
      return;
    }
    c.send(head + "1099511627776\r\n\r\n");
    out.status = c.read_some(12).substr(0, 12);
    const auto answered = clock::now();
    if (pace == Pace::Stalls) {
      out.kept = c.send(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      out.probe_kept = probe(c);
      // Silent for the idle bound and seven seconds more, room for a loaded machine's late timer.
      std::this_thread::sleep_for(std::chrono::milliseconds(platform::http::kLingerIdleMs + 7000));
      if (!probe(c)) out.cut_ms = ms_since(answered);
      return;
    }
    // Trickles: about 1.3 MB a second, so the time bound comes long before the byte bound. Floods: as fast
    // as the connection takes it.
    while (ms_since(answered) < kTotalBoundMs + testsupport::kLoadedMachineBoundMs) {
      if (!c.send(piece)) {
        out.cut_ms = ms_since(answered);
        return;
      }
      out.sent += piece.size();
      if (pace == Pace::Trickles) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  std::vector<std::pair<std::string, Outcome>> outcomes;
  std::vector<std::tuple<const Kind*, const Route*, std::size_t>> jobs;
  for (const auto& kind : kinds)
    for (const auto& route : routes()) {
      if (route.target == "/v1/task") continue;  // one route of each server
      jobs.emplace_back(&kind, &route, outcomes.size());
      outcomes.emplace_back(std::string(kind.name) + ", " + route.server + " " + route.target, Outcome{});
    }
  std::vector<std::thread> clients;
  for (const auto& [kind, route, at] : jobs)
    clients.emplace_back(
        [&, kind, route, at] { run(servers_->get(route->server), *route, kind->pace, outcomes[at].second); });
  for (auto& t : clients) t.join();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Pace pace = std::get<0>(jobs[i])->pace;
    const auto& [what, out] = outcomes[i];
    EXPECT_EQ(out.status, "HTTP/1.1 413") << what;
    switch (pace) {
      case Pace::Slow:
        EXPECT_TRUE(out.kept) << what << ": cut while it was still sending";
        break;
      case Pace::Stalls:
        EXPECT_TRUE(out.kept && out.probe_kept) << what << ": cut before the idle bound of silence";
        EXPECT_GE(out.cut_ms, 0) << what << ": not cut after a long silence";
        break;
      case Pace::Trickles:
        EXPECT_GE(out.cut_ms, 25000) << what << ": cut before the total bound";
        EXPECT_LT(out.cut_ms, kTotalBoundMs + testsupport::kLoadedMachineBoundMs)
            << what << ": not cut at the total bound";
        break;
      case Pace::Floods:
        EXPECT_TRUE(out.cut_ms >= 25000 || out.sent >= (std::size_t{256} << 20))
            << what << ": cut at " << out.cut_ms << " ms after " << out.sent << " bytes";
        EXPECT_GE(out.cut_ms, 0) << what << ": never cut";
        EXPECT_LT(out.cut_ms, kTotalBoundMs + testsupport::kLoadedMachineBoundMs)
            << what << ": not cut at the total bound";
        EXPECT_LT(out.sent, std::size_t{320} << 20) << what << ": not cut at the byte bound";
        break;
    }
  }
}

}  // namespace
}  // namespace refused_body_e2e
