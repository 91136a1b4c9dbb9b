// What the built gateway, coding daemon and task server say in the header of a refusal: an answer after
// which the server closes the connection (a Host it does not serve or a wrong token, with more body left
// unread than it drains) says "Connection: close", so a client that pools connections does not send its
// next request into the close, while an answer that keeps the connection does not; and a body too large is
// refused with the browser access fields when the page's origin is one the server admits (its own), at
// any size, past the HTTP layer's own bound too, so the page reads the 413, and without them for any other
// origin.
#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/chromium.hpp"
#include "support/http_servers.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"

namespace refusal_fields_e2e {
namespace {

using testsupport::ServedHttp;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The answer's head (up to its empty line) as read from `c`, or what came before the connection ended.
std::string read_head(testsupport::RawConnection& c) {
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    std::string piece = c.read_some(1);
    if (piece.empty()) break;
    got += piece;
  }
  return got.substr(0, got.find("\r\n\r\n") + 2);
}

bool says_close(const std::string& head) {
  return head.find("\r\nConnection: close\r\n") != std::string::npos;
}

class RefusalFields : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = new testsupport::HttpServers(); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    for (const auto& s : servers_->list) ASSERT_NE(s.port, 0) << s.name;
  }
  // A route of the server that takes a POST body.
  static std::string post_target(const ServedHttp& s) {
    return s.name == "gateway" ? "/v1/jobs" : s.name == "daemon" ? "/v1/task" : "/v1/message";
  }
  static testsupport::HttpServers* servers_;
};

testsupport::HttpServers* RefusalFields::servers_ = nullptr;

TEST_F(RefusalFields, AnAnswerSaysConnectionCloseExactlyWhenTheServerCloses) {
  struct Case {
    std::string server, name, head;
    std::size_t unread;  // body bytes announced and not sent
    std::string status;
  };
  std::vector<Case> cases;
  for (const auto& s : servers_->list) {
    const std::string line = "POST " + post_target(s) + " HTTP/1.1\r\n";
    cases.push_back(
        {s.name, "a Host it does not serve", line + "Host: rebound.example\r\n" + s.auth, 2 * kMiB, "403"});
  }
  cases.push_back({"gateway", "a wrong token",
                   "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n", 2 * kMiB,
                   "401"});
  for (const auto& c : cases) {
    const std::string what = c.server + ", " + c.name;
    testsupport::RawConnection conn(servers_->get(c.server).port, 20000);
    ASSERT_TRUE(conn.send(c.head + "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(c.unread) + "\r\n\r\n"))
        << what;
    const std::string head = read_head(conn);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + c.status) << what;
    EXPECT_TRUE(says_close(head)) << what << ": the server closes, its answer must say so:\n" << head;
  }
  // A request answered whole keeps the connection, and the answer says nothing of a close: a second
  // request on it is answered as well.
  for (const auto& s : servers_->list) {
    testsupport::RawConnection conn(s.port, 20000);
    const std::string get = "GET /no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.auth;
    ASSERT_TRUE(conn.send(get + "\r\n" + get + "Connection: close\r\n\r\n")) << s.name;
    const std::string both = conn.read_to_end();
    const auto second = both.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << s.name << ": the second request was not answered:\n" << both;
    EXPECT_FALSE(says_close(both.substr(0, second))) << s.name << ":\n" << both;
  }
}

TEST_F(RefusalFields, ABodyTooLargeFromAnAdmittedOriginCarriesTheAccessFields) {
  struct Route {
    std::string server, target;
    std::size_t bound;  // the route's own bound on its body
  };
  const Route routes[] = {{"gateway", "/v1/jobs", 10 * kMiB},
                          {"daemon", "/v1/task", 64 * kMiB},
                          {"daemon", "/v1/code/sessions/s1/commands", 64 * kMiB},
                          {"task server", "/v1/message", 64 * kMiB}};
  for (const auto& route : routes) {
    const auto& s = servers_->get(route.server);
    const std::string own = "http://127.0.0.1:" + std::to_string(s.port);
    // Past the route's bound, and past the HTTP layer's (64 MiB) by far.
    for (std::size_t size : {route.bound + 1, 200 * kMiB}) {
      for (const std::string& origin : {own, std::string("http://127.0.0.1:1")}) {
        const std::string what =
            route.server + " " + route.target + ", " + std::to_string(size) + " bytes, Origin " + origin;
        testsupport::RawConnection conn(s.port, 20000);
        ASSERT_TRUE(conn.send(
            "POST " + route.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.auth + "Origin: " + origin +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"))
            << what;
        const std::string head = read_head(conn);
        if (origin == own) {
          EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 413") << what;
          EXPECT_NE(head.find("\r\nAccess-Control-Allow-Origin: " + own + "\r\n"), std::string::npos)
              << what << ":\n"
              << head;
          EXPECT_NE(head.find("\r\nVary: Origin\r\n"), std::string::npos) << what;
        } else {
          EXPECT_EQ(head.find("Access-Control-Allow-Origin"), std::string::npos) << what << ":\n" << head;
        }
      }
    }
  }
}

// A real browser: a page of an origin the home's settings admit posts a body past the HTTP layer's bound to
// the gateway and the daemon (a fetch that needs a preflight, as a page's JSON call does) and reads the
// status; without the access fields on the refusal the fetch fails instead.
TEST(RefusalFieldsInABrowser, APageOfAnAdmittedOriginReadsThe413) {
  const std::string chromium = testsupport::chromium_path();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  std::mutex page_mutex;
  std::string page;
  testsupport::RawServer site([&](const std::string&, int fd) {
    std::lock_guard<std::mutex> hold(page_mutex);
    testsupport::RawServer::write_all(
        fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                "\r\nConnection: close\r\n\r\n" + page);
  });
  const std::string origin = site.url();
  testsupport::HttpServers servers(R"({"gateway":{"allowed_origins":[")" + origin +
                                   R"("]},"daemon":{"allowed_origins":[")" + origin + R"("]}})");
  std::string calls;
  for (const auto& s : servers.list) {
    if (s.name == "task server") continue;  // it admits its own origin only, whose pages are sandboxed
    ASSERT_NE(s.port, 0) << s.name;
    std::string headers = R"({"Content-Type": "application/json")";
    if (!s.auth.empty()) {
      const std::string line = s.auth.substr(0, s.auth.find("\r\n"));
      headers +=
          R"(, ")" + line.substr(0, line.find(": ")) + R"(": ")" + line.substr(line.find(": ") + 2) + "\"";
    }
    const std::string target = s.name == "gateway" ? "/v1/jobs" : "/v1/task";
    calls += "  await call('" + s.name + "', 'http://127.0.0.1:" + std::to_string(s.port) + target + "', " +
             headers + "});\n";
  }
  {
    std::lock_guard<std::mutex> hold(page_mutex);
    page =
        "<!doctype html><p id=\"status\"></p><script>\n"
        "const seen = [];\n"
        "async function call(name, url, headers) {\n"
        "  try {\n"
        "    const r = await fetch(url, {method: 'POST', headers, body: new Uint8Array(65 * 1024 * 1024)});\n"
        "    seen.push(name + ' ' + r.status);\n"
        "  } catch (e) {\n"
        "    seen.push(name + ' ' + e);\n"
        "  }\n"
        "}\n"
        "(async () => {\n" +
        calls +
        "  document.getElementById('status').textContent = seen.join('; ');\n"
        "})();\n"
        "</script>";
  }
  testsupport::TempDir profile;
  auto argv = testsupport::chromium_dump_dom(chromium, profile.path(), {"--virtual-time-budget=30000"});
  argv.push_back(origin + "/");
  testsupport::RunOptions options;
  options.env = {{"HOME", servers.home.path()}, {"CI", std::nullopt}};
  options.timeout_ms = 180000;
  const auto dom = testsupport::run(argv, options);
  EXPECT_NE(dom.out.find("gateway 413"), std::string::npos) << dom.out << dom.err;
  EXPECT_NE(dom.out.find("daemon 413"), std::string::npos) << dom.out;
}

}  // namespace
}  // namespace refusal_fields_e2e
