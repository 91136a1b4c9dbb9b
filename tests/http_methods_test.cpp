// The three servers of the built executable (the gateway, the coding daemon and the task server) speak HTTP
// as its peers do, over raw sockets: every route that answers GET answers HEAD with the same status line
// and header fields and no body (a streaming route's HEAD ends with its head), a query string a route does
// not read leaves the route as it is, a request without Host is refused 400, and a request line whose
// version is missing is refused 400 as soon as the line has ended, not when the header's time bound passes,
// and a chunked body whose chunk size is no number is refused 400 and the connection closed. A body the
// client ends early is its own fault (400, no server failure logged), broken framing is named as such and
// closes, a body or a chunk size line past the bound is 413 at once, and an absolute-form target is served
// like its path, its host checked as Host is.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/gateway_process.hpp"
#include "support/http_servers.hpp"
#include "support/pace.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"

namespace {

using namespace testsupport::e2e;

// What the server sent for `request` until it closed the connection (each read waits at most 10 s, a
// third of the header's time bound).
std::string answer_of(int port, const std::string& request) {
  testsupport::RawConnection c(port, 10000);
  if (!c.send(request)) return {};
  return c.read_to_end();
}

std::string request(const std::string& method, const std::string& target, const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }
std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The three servers, each started in a directory of its own under a temporary home.
class ThreeServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_ = new testsupport::HttpServers(); }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  using Server = testsupport::ServedHttp;

  // What the servers logged (the gateway's log, the daemon's and the task server's output).
  static std::string logs() { return suite_->logs(); }
  // The server failures logged since `before` (what logs() gave then).
  static std::string failures_since(const std::string& before) {
    std::string all = logs();
    std::string out;
    std::istringstream lines(all.substr(std::min(all.size(), before.size())));
    for (std::string line; std::getline(lines, line);)
      if (line.find("\"level\":50") != std::string::npos ||
          line.find("\"level\":\"Error\"") != std::string::npos ||
          line.find("Request failed") != std::string::npos)
        out += line + "\n";
    return out;
  }

  const Server& server(const std::string& name) const { return suite_->get(name); }

  void SetUp() override {
    for (const auto& s : suite_->list) ASSERT_NE(s.port, 0) << s.name;
  }

  static testsupport::HttpServers* suite_;
};

testsupport::HttpServers* ThreeServers::suite_ = nullptr;

struct Route {
  std::string server;
  std::string target;
  std::string status;  // the GET answer's status line
};

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"gateway", "/", "HTTP/1.1 200 OK"},
      {"gateway", "/health", "HTTP/1.1 200 OK"},
      {"gateway", "/health?x=1", "HTTP/1.1 200 OK"},
      {"gateway", "/v1/runs?limit=1", "HTTP/1.1 200 OK"},
      {"gateway", "/v1/jobs?x=1&y", "HTTP/1.1 200 OK"},
      {"gateway", "/v1/channels?x=1", "HTTP/1.1 200 OK"},
      {"gateway", "/ui", "HTTP/1.1 200 OK"},
      {"gateway", "/missing?x=1", "HTTP/1.1 404 NotFound"},
      {"daemon", "/", "HTTP/1.1 200 OK"},
      {"daemon", "/v1/health", "HTTP/1.1 200 OK"},
      {"daemon", "/v1/health?x=1", "HTTP/1.1 200 OK"},
      {"daemon", "/v1/code/capabilities", "HTTP/1.1 200 OK"},
      {"daemon", "/index.html?v=2", "HTTP/1.1 200 OK"},
      {"daemon", "/missing.html", "HTTP/1.1 404 NotFound"},
      {"task server", "/", "HTTP/1.1 200 OK"},
      {"task server", "/?x=1", "HTTP/1.1 200 OK"},
      {"task server", "/v1/status", "HTTP/1.1 200 OK"},
      {"task server", "/v1/status?x=1", "HTTP/1.1 200 OK"},
      {"task server", "/v1/tools?x=1", "HTTP/1.1 200 OK"},
      {"task server", "/index.html", "HTTP/1.1 200 OK"},
      {"task server", "/missing.html", "HTTP/1.1 404 Not Found"},
  };
  return table;
}

TEST_F(ThreeServers, HeadAnswersAsGetWithoutABodyAndTheQueryLeavesTheRoute) {
  for (const auto& r : routes()) {
    const auto& s = server(r.server);
    const std::string what = r.server + " " + r.target;
    std::string get = answer_of(s.port, request("GET", r.target, s.auth));
    std::string head = answer_of(s.port, request("HEAD", r.target, s.auth));
    EXPECT_EQ(status_of(get), r.status) << what << "\n" << get;
    // The same status line and fields, byte for byte, and nothing after them.
    EXPECT_EQ(head, head_of(get)) << what;
  }
}

TEST_F(ThreeServers, AStreamingRoutesHeadEndsWithItsHead) {
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
           {"gateway", "/v1/events"}, {"task server", "/v1/events"}, {"task server", "/v1/events?x=1"}}) {
    const auto& s = server(name);
    // Kept alive: the server itself ends the answer, which a streaming GET never does.
    testsupport::RawConnection c(s.port, 10000);
    ASSERT_TRUE(c.send("HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.auth + "\r\n"));
    std::string answer = c.read_to_end();
    EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK") << name << " " << target << "\n" << answer;
    EXPECT_NE(answer.find("Content-Type: text/event-stream"), std::string::npos) << answer;
    EXPECT_EQ(answer, head_of(answer)) << name << " " << target;
  }
}

TEST_F(ThreeServers, MalformedRequestsAre400AtOnce) {
  const std::vector<std::string> requests = {
      "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n",  // no Host
      "GET /health HTTP/1.0\r\n\r\n",                       // no Host in HTTP/1.0 to a loopback server
      "GET / \r\n",                                         // an empty version; the header never ends
      "GET /\r\n",                                          // no version at all
      "GET / HTTP/x\r\n",
  };
  for (const auto& s : suite_->list) {
    for (const auto& text : requests) {
      std::string answer = answer_of(s.port, text);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ") || answer.starts_with("HTTP/1.0 400 "))
          << s.name << " " << text << "\n"
          << answer;
    }
    // A Host of another name is still refused as before, not as a malformed request.
    EXPECT_TRUE(answer_of(s.port, "GET / HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 403 "))
        << s.name;
  }
}

// A chunked request body whose chunk size is not hexadecimal, or larger than 64 bits hold, is the client's
// fault: each server answers 400 and closes the connection (what follows cannot be framed), and the gateway
// logs no Error record for it, as for a body too large.
TEST_F(ThreeServers, ABrokenChunkedBodyIs400AndCloses) {
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"gateway", "/v1/jobs"}, {"daemon", "/v1/code/sessions/s1/commands"}, {"task server", "/v1/message"}};
  const std::vector<std::string> sizes = {"zz", "10000000000000000", "fffffffffffffffff"};
  const std::string log_before = suite_->gateway->read_log();
  for (const auto& [name, target] : targets) {
    const auto& s = server(name);
    for (const auto& size : sizes) {
      const std::string what = name + " chunk size " + size;
      testsupport::RawConnection c(s.port, 10000);
      // Kept alive by the client: only the server's refusal ends the connection.
      ASSERT_TRUE(c.send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.auth +
                         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
                         "\r\n{}\r\n0\r\n\r\n"));
      std::string answer = c.read_to_end();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << what << "\n" << answer;
      EXPECT_TRUE(c.closed_by_peer()) << what;
    }
  }
  std::string log = suite_->gateway->read_log();
  log = log.substr(std::min(log.size(), log_before.size()));
  EXPECT_EQ(log.find("\"level\":50"), std::string::npos) << log;
  EXPECT_EQ(log.find("Request failed"), std::string::npos) << log;
}

}  // namespace

namespace {

// A route of each server that reads a JSON body.
struct BodyRoute {
  std::string server;
  std::string target;
};

const std::vector<BodyRoute>& body_routes() {
  static const std::vector<BodyRoute> table = {{"gateway", "/v1/jobs"},
                                               {"daemon", "/v1/code/sessions/s1/commands"},
                                               {"daemon", "/v1/task"},
                                               {"task server", "/v1/message"}};
  return table;
}

std::string post_head(const std::string& target, const std::string& auth, const std::string& framing) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Content-Type: application/json\r\n" +
         framing + "\r\n";
}

bool has_field(const std::string& answer, const std::string& field) {
  return head_of(answer).find("\r\n" + field + "\r\n") != std::string::npos;
}

}  // namespace

// A client that sends part of a body, by Content-Length or chunked, and then half-closes or closes its
// side has ended its own request: a client still reading gets 400 and the connection's end, and no
// server logs a failure of its own for it.
TEST_F(ThreeServers, ABodyTheClientEndsEarlyIsNoServerFailure) {
  const std::vector<std::pair<std::string, std::string>> framings = {
      {"Content-Length: 100\r\n", "{\"a\":"}, {"Transfer-Encoding: chunked\r\n", "20\r\n{\"a\":"}};
  const std::string before = logs();
  for (const auto& r : body_routes()) {
    const auto& s = server(r.server);
    for (const auto& [framing, part] : framings) {
      for (bool half : {true, false}) {
        const std::string what =
            r.server + " " + r.target + " " + framing + (half ? " half-closed" : " closed");
        testsupport::RawConnection c(s.port, 10000);
        ASSERT_TRUE(c.send(post_head(r.target, s.auth, framing) + part)) << what;
        if (!half) {
          c.close();
          continue;
        }
        c.shutdown_write();
        std::string answer = c.read_to_end();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << what << "\n" << answer;
        EXPECT_TRUE(has_field(answer, "Connection: close")) << what << "\n" << answer;
      }
    }
  }
  // The closed connections are served by now: each server answers a request after them.
  for (const auto& s : suite_->list)
    EXPECT_FALSE(answer_of(s.port, request("GET", "/", s.auth)).empty()) << s.name;
  EXPECT_EQ(failures_since(before), "");
}

// A chunked body whose chunk size is no number is refused in words that name the HTTP framing, not the
// JSON, with "Connection: close", on every route that reads a JSON body (the task route of the daemon
// too), and no server logs a failure of its own for it.
TEST_F(ThreeServers, BrokenFramingIsNamedAndCloses) {
  const std::string before = logs();
  for (const auto& r : body_routes()) {
    const auto& s = server(r.server);
    const std::string what = r.server + " " + r.target;
    testsupport::RawConnection c(s.port, 10000);
    ASSERT_TRUE(
        c.send(post_head(r.target, s.auth, "Transfer-Encoding: chunked\r\n") + "zz\r\n{}\r\n0\r\n\r\n"));
    std::string answer = c.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << what << "\n" << answer;
    EXPECT_TRUE(has_field(answer, "Connection: close")) << what << "\n" << answer;
    EXPECT_NE(answer.find("chunk"), std::string::npos) << what << "\n" << answer;
    EXPECT_EQ(answer.find("JSON"), std::string::npos) << what << "\n" << answer;
    EXPECT_TRUE(c.closed_by_peer()) << what;
  }
  EXPECT_EQ(failures_since(before), "");
}

// A body past the server's bound is 413 with "Connection: close", sent chunked as well as announced by
// Content-Length; a chunk whose size line declares more than the bound is refused at that line, before
// any of its bytes, within two seconds (the gateway's bound is 10 MiB, the others' 64 MiB).
TEST_F(ThreeServers, ABodyPastTheBoundIs413) {
  struct Case {
    std::string server, target;
    std::size_t bound;
  };
  const std::vector<Case> cases = {{"gateway", "/v1/jobs", 10u << 20},
                                   {"daemon", "/v1/code/sessions/s1/commands", 64u << 20},
                                   {"daemon", "/v1/task", 64u << 20},
                                   {"task server", "/v1/message", 64u << 20}};
  const std::string piece(1u << 20, ' ');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  for (const auto& k : cases) {
    const auto& s = server(k.server);
    const std::string what = k.server + " " + k.target;
    {
      // Streamed in chunks of 1 MiB until the server refuses (its refusal may cut the sending short).
      testsupport::RawConnection c(s.port, 10000);
      ASSERT_TRUE(c.send(post_head(k.target, s.auth, "Transfer-Encoding: chunked\r\n")));
      for (std::size_t sent = 0; sent <= k.bound; sent += piece.size())
        if (!c.send(size_line + piece + "\r\n")) break;
      std::string answer = c.read_to_end();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << what << " chunked\n" << answer.substr(0, 400);
    }
    {
      testsupport::RawConnection c(s.port, 10000);
      ASSERT_TRUE(
          c.send(post_head(k.target, s.auth, "Content-Length: " + std::to_string(k.bound + 1) + "\r\n")));
      std::string answer = c.read_to_end();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << what << " by length\n" << answer;
      EXPECT_TRUE(has_field(answer, "Connection: close")) << what << "\n" << answer;
    }
    for (std::uint64_t declared : {std::uint64_t{k.bound} + 1, std::uint64_t{1} << 62}) {
      char line[32];
      std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(declared));
      const std::string said = what + " chunk size line " + line;
      // Kept alive by the client, which sends nothing after the line: only the refusal ends the wait (the
      // server's own time bound for a body would answer 408).
      testsupport::RawConnection c(s.port, testsupport::kLoadedMachineBoundMs);
      ASSERT_TRUE(c.send(post_head(k.target, s.auth, "Transfer-Encoding: chunked\r\n") + line + "{}"));
      std::string answer = c.read_to_end();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << said << "\n" << answer;
      EXPECT_TRUE(has_field(answer, "Connection: close")) << said << "\n" << answer;
    }
  }
}

// A request target in absolute form is served as its path (and query) would be; its host must be a
// loopback one as the Host field's must, and both are checked; an absolute form whose authority is no
// host[:port] is refused 400.
TEST_F(ThreeServers, AnAbsoluteFormTargetIsServedAsItsPath) {
  const std::vector<std::pair<std::string, std::string>> health = {
      {"gateway", "/health"}, {"daemon", "/v1/health"}, {"task server", "/v1/status"}};
  for (const auto& [name, path] : health) {
    const auto& s = server(name);
    const std::string here = "127.0.0.1:" + std::to_string(s.port);
    auto ask = [&](const std::string& method, const std::string& target, const std::string& host) {
      return answer_of(s.port, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + s.auth +
                                   "Connection: close\r\n\r\n");
    };
    const std::string origin = ask("GET", path, here);
    ASSERT_TRUE(origin.starts_with("HTTP/1.1 200 ")) << name << "\n" << origin;
    for (const std::string& target :
         {"http://" + here + path, "HTTP://localhost:" + std::to_string(s.port) + path + "?x=1",
          "http://[::1]:" + std::to_string(s.port) + path}) {
      std::string answer = ask("GET", target, here);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << name << " " << target << "\n" << answer;
      EXPECT_EQ(ask("HEAD", target, here), head_of(answer)) << name << " " << target;
    }
    // A host a web page could name, in the target or in Host, is refused as a Host of that name is.
    EXPECT_TRUE(ask("GET", "http://rebound.example" + path, here).starts_with("HTTP/1.1 403 ")) << name;
    EXPECT_TRUE(ask("GET", "http://rebound.example:" + std::to_string(s.port) + path, here)
                    .starts_with("HTTP/1.1 403 "))
        << name;
    EXPECT_TRUE(ask("GET", "http://" + here + path, "rebound.example").starts_with("HTTP/1.1 403 ")) << name;
    for (const std::string& bad : {"http://user@" + here + path, "http://" + path, "http://a%zz" + path})
      EXPECT_TRUE(ask("GET", bad, here).starts_with("HTTP/1.1 400 ")) << name << " " << bad;
  }
}
