// What the built gateway, coding daemon and task server say in the header of a refusal: an answer after
// which the server closes the connection (a Host it does not serve or a wrong token, with more body left
// unread than it drains) says "Connection: close", so a client that pools connections does not send its
// next request into the close, while an answer that keeps the connection does not; and a body too large is
// refused with the browser access fields when the page's origin is one the server admits (its own), at
// any size, past the HTTP layer's own bound too, so the page reads the 413, and without them for any other
// origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
  // The server's own origin, whose pages it admits.
  static std::string own_origin(const ServedHttp& s) { return "http://127.0.0.1:" + std::to_string(s.port); }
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
    const std::string own = own_origin(s);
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

// A request that asks to be told to go on before it sends its body (Expect: 100-continue) and is refused
// before the server reads a byte of it is never told: its client sends no body, so the server ends the
// request as one whose body is left unread, saying "Connection: close", and closes (a pooled client's next
// request then goes to a new connection instead of waiting on this one). A new connection is served.
TEST_F(RefusalFields, ARefusalOfABodyNotYetSentClosesTheConnection) {
  struct Case {
    std::string server, name, head, status;
  };
  std::vector<Case> cases;
  for (const auto& s : servers_->list) {
    const std::string host = "Host: 127.0.0.1\r\n";
    cases.push_back(
        {s.name, "a route it does not have", "POST /no-such-route HTTP/1.1\r\n" + host + s.auth, "404"});
    cases.push_back(
        {s.name, "an origin it does not admit",
         "POST " + post_target(s) + " HTTP/1.1\r\n" + host + s.auth + "Origin: http://127.0.0.1:1\r\n",
         "403"});
  }
  cases.push_back({"gateway", "a wrong token",
                   "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n", "401"});
  for (const auto& c : cases) {
    const std::string what = c.server + ", " + c.name;
    const auto& s = servers_->get(c.server);
    {
      testsupport::RawConnection conn(s.port, 10000);
      ASSERT_TRUE(conn.send(
          c.head + "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"))
          << what;
      const std::string head = read_head(conn);
      EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + c.status) << what << ":\n" << head;
      EXPECT_TRUE(says_close(head)) << what << ": the body was never sent, the answer must close:\n" << head;
      EXPECT_TRUE(conn.closed_by_peer()) << what << ": the connection waits for a body that does not come";
    }
    testsupport::RawConnection next(s.port, 20000);
    ASSERT_TRUE(next.send("GET /no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.auth +
                          "Connection: close\r\n\r\n"))
        << what;
    EXPECT_EQ(next.read_to_end().substr(0, 12), "HTTP/1.1 404") << what << ": a new connection is not served";
  }
}

// A preflight names the request fields the servers read (the token's Authorization among them, which a
// wildcard does not cover), and a page's request naming them is let through.
TEST_F(RefusalFields, APreflightNamesTheFieldsItAllows) {
  for (const auto& s : servers_->list) {
    testsupport::RawConnection conn(s.port, 20000);
    ASSERT_TRUE(
        conn.send("OPTIONS " + post_target(s) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + own_origin(s) +
                  "\r\nAccess-Control-Request-Method: POST\r\n"
                  "Access-Control-Request-Headers: authorization,content-type\r\nConnection: close\r\n\r\n"))
        << s.name;
    const std::string head = read_head(conn);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 204") << s.name << ":\n" << head;
    const std::string field = "\r\nAccess-Control-Allow-Headers: ";
    const auto at = head.find(field);
    ASSERT_NE(at, std::string::npos) << s.name << ":\n" << head;
    const std::string value = head.substr(at + field.size(), head.find("\r\n", at + 2) - at - field.size());
    std::vector<std::string> names;
    for (std::size_t from = 0; from <= value.size();) {
      auto comma = value.find(',', from);
      std::string name = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      while (!name.empty() && name.front() == ' ') name.erase(0, 1);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      names.push_back(name);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    for (const char* wanted : {"authorization", "content-type", "last-event-id"})
      EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end())
          << s.name << ": " << wanted << " is not named in \"" << value << "\"";
  }
}

// A header too large (431) is refused with the access fields when the page's origin is one the server
// admits, whether the Origin field comes before the part past the bound or after it (a long target), and
// without them for any other origin.
TEST_F(RefusalFields, AHeaderTooLargeFromAnAdmittedOriginCarriesTheAccessFields) {
  const std::string padding(80 << 10, 'a');
  for (const auto& s : servers_->list) {
    for (const std::string& origin : {own_origin(s), std::string("http://127.0.0.1:1")}) {
      const std::string fields = "Host: 127.0.0.1\r\n" + s.auth + "Origin: " + origin + "\r\n";
      struct Shape {
        std::string name, request;
      };
      const Shape shapes[] = {
          {"a field past the bound after Origin",
           "GET / HTTP/1.1\r\n" + fields + "X-Padding: " + padding + "\r\n\r\n"},
          {"a field past the bound before Origin",
           "GET / HTTP/1.1\r\nX-Padding: " + padding + "\r\n" + fields + "\r\n"},
          {"a target past the bound before Origin", "GET /?" + padding + " HTTP/1.1\r\n" + fields + "\r\n"},
          {"a body after a header past the bound",
           "POST " + post_target(s) + " HTTP/1.1\r\n" + fields + "X-Padding: " + padding +
               "\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, ' ')},
      };
      for (const auto& shape : shapes) {
        const std::string what = s.name + ", " + shape.name + ", Origin " + origin;
        testsupport::RawConnection conn(s.port, 20000);
        ASSERT_TRUE(conn.send(shape.request)) << what;
        const std::string head = read_head(conn);
        EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 431") << what << ":\n" << head;
        EXPECT_TRUE(says_close(head)) << what;
        if (origin == own_origin(s)) {
          EXPECT_NE(head.find("\r\nAccess-Control-Allow-Origin: " + origin + "\r\n"), std::string::npos)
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

// The header's bound (64 KiB) holds for a header of many short fields however its bytes arrive: written at
// once, when the server's parser takes whole fields from one read and holds only the rest, and a field at a
// time. A header within the bound is answered by the route, both ways.
TEST_F(RefusalFields, AHeaderOfShortFieldsPastTheBoundIsRefusedHoweverItArrives) {
  for (const auto& s : servers_->list) {
    for (std::size_t size : {std::size_t{60000}, std::size_t{70000}, std::size_t{119000}}) {
      std::vector<std::string> pieces = {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.auth +
                                         "Connection: close\r\n"};
      std::size_t total = pieces[0].size() + 2;
      for (int i = 0; total + 100 <= size; ++i) {
        std::string field = "X-Field-" + std::to_string(i) + ": ";
        field += std::string(98 - field.size(), 'a') + "\r\n";
        total += field.size();
        pieces.push_back(std::move(field));
      }
      pieces.emplace_back("\r\n");
      for (bool whole : {true, false}) {
        const std::string what = s.name + ", " + std::to_string(total) + " bytes of header " +
                                 (whole ? "written at once" : "written a field at a time");
        testsupport::RawConnection conn(s.port, 20000);
        if (whole) {
          std::string request;
          for (const auto& piece : pieces) request += piece;
          ASSERT_TRUE(conn.send(request)) << what;
        } else {
          // A refusal may come (and the server stop reading) before the last field is sent.
          for (const auto& piece : pieces)
            if (!conn.send(piece)) break;
        }
        const std::string head = read_head(conn);
        if (total > (64u << 10)) {
          EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 431") << what << ":\n" << head;
        } else {
          EXPECT_TRUE(head.starts_with("HTTP/1.1 ")) << what << ":\n" << head;
          EXPECT_NE(head.substr(0, 12), "HTTP/1.1 431") << what << ":\n" << head;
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
