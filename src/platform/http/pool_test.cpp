// Connection reuse of the HTTP client: one connection per origin for consecutive requests, the retry of a
// request whose reused connection the server had closed, and the idle bound.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "support/loop_wait.hpp"
#include "support/raw_socket.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: awaited in the
// statement that calls them, or handlers the server or fake server owns while they run (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace platform::http {
namespace {

using testsupport::RawServer;

// Answers `reply` to the connection's first request and to every further one, until the client closes or
// sends nothing for two seconds.
RawServer::Answer answer_every_request(std::string reply) {
  return [reply = std::move(reply)](const std::string&, int fd) {
    for (;;) {
      RawServer::write_all(fd, reply);
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, 2000) <= 0 || ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  };
}

// Serves a handler that answers with the request's target, counting the connections it saw.
void with_server(std::function<Task<void>(Server&)> body) {
  block_on([&]() -> Task<void> {
    Server server("127.0.0.1:0");
    TaskGroup group;
    group.spawn(server.serve([](ServerRequest& req, ServerResponse& resp) -> Task<void> {
      (void)co_await req.read_all();
      resp.write_head(200, "OK", {});
      co_await resp.write(req.target());
    }));
    co_await body(server);
    group.cancel();
    co_await group.wait();
  }());
}

TEST(HttpPool, ConsecutiveRequestsToAnOriginShareOneConnection) {
  with_server([](Server& server) -> Task<void> {
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    for (int i = 0; i < 5; ++i) {
      // A new Client each time, as a transport makes one per call, and a one-off fetch in between.
      Client client(base);
      auto r = co_await client.request(Method::Post, "/n" + std::to_string(i), std::string("x"));
      EXPECT_EQ(co_await r.text(), "/n" + std::to_string(i));
      client.close();
      auto f = co_await fetch(Method::Get, base + "/f");
      EXPECT_EQ(co_await f.text(), "/f");
      EXPECT_EQ(server.connections(), 1u) << i;
    }
    // A response given up before its end takes its connection with it.
    Client client(base);
    auto open = co_await client.get("/open");
    auto second = co_await client.get("/second");  // the first still owns its connection
    EXPECT_EQ(co_await second.text(), "/second");
    open.close();
    // The server sees the given-up connection end when its close arrives, a moment a loaded machine delays:
    // the wait ends there, and only a hung run reaches its bound.
    auto one_left = [&server] { return server.connections() <= 1; };
    EXPECT_TRUE(co_await testsupport::loop_wait_until(one_left)) << server.connections();
    EXPECT_EQ(server.connections(), 1u);
    // Without reuse, a connection per request.
    ClientOptions own;
    own.idle_timeout_ms = 0;
    auto r = co_await fetch(Method::Get, base + "/own", std::nullopt, {}, own);
    (void)co_await r.text();
    EXPECT_TRUE(co_await testsupport::loop_wait_until(one_left)) << server.connections();
    EXPECT_EQ(server.connections(), 1u);
  });
}

TEST(HttpPool, AConnectionWhoseRequestSaidCloseIsNotReused) {
  // The server keeps every connection alive, whatever the request said.
  RawServer raw(
      answer_every_request("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"));
  struct Case {
    Headers defaults;
    Headers extra;
    int connections;  // for the two requests and the closing fetch after them
  } cases[] = {
      {{}, {}, 1},
      {{}, {{"Connection", "close"}}, 3},
      {{}, {{"connection", "keep-alive, Close"}}, 3},
      {{{"Connection", "close"}}, {}, 3},
      {{{"Connection", "close"}}, {{"Connection", "keep-alive"}}, 1},  // the request's own field decides
  };
  block_on([&]() -> Task<void> {
    for (const auto& c : cases) {
      const int before = raw.accepted();
      for (int i = 0; i < 2; ++i) {
        Client client(raw.url(), c.defaults);
        auto r = co_await client.request(Method::Post, "/", std::string("x"), c.extra);
        EXPECT_EQ(co_await r.text(), "ok");
      }
      // A fetch that asks to close takes the pooled connection, if any, out of the pool for the next case.
      auto last = co_await fetch(Method::Get, raw.url() + "/", std::nullopt, {{"Connection", "close"}});
      (void)co_await last.text();
      EXPECT_EQ(raw.accepted() - before, c.connections);
    }
  }());
}

TEST(HttpPool, AConnectionIdleTooLongIsNotReused) {
  // Answers every request of a connection for as long as the client keeps sending on it.
  RawServer raw(answer_every_request("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  block_on([&]() -> Task<void> {
    ClientOptions options;
    options.idle_timeout_ms = 150;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await fetch(Method::Get, raw.url() + "/", std::nullopt, {}, options);
      EXPECT_EQ(co_await r.text(), "ok");
    }
    EXPECT_EQ(raw.accepted(), 1);  // reused while fresh
    co_await sleep_ms(400);
    auto r = co_await fetch(Method::Get, raw.url() + "/", std::nullopt, {}, options);
    EXPECT_EQ(co_await r.text(), "ok");
    EXPECT_EQ(raw.accepted(), 2);  // the stale one was closed, not reused
  }());
}

TEST(HttpPool, ARequestLostOnAReusedConnectionIsSentAgainOnANewOne) {
  // The server answers the first request of a connection and keeps it alive, but drops the next request of
  // that connection unanswered, as a server does that closed an idle connection just as a request came.
  int connection = 0;
  RawServer raw([&](const std::string& head, int fd) {
    std::string target = head.substr(head.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    RawServer::write_all(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target);
    char buf[4096];
    if (connection++ == 0) (void)::recv(fd, buf, sizeof buf, 0);  // the next request, left unanswered
  });
  block_on([&]() -> Task<void> {
    Client client(raw.url());
    auto r = co_await client.get("/one");
    EXPECT_EQ(co_await r.text(), "/one");
    r = co_await client.request(Method::Post, "/two", std::string("body"));
    EXPECT_EQ(co_await r.text(), "/two");
    EXPECT_EQ(raw.accepted(), 2);
  }());
}

TEST(HttpPool, AnAnswerCutOffAfterItsFirstByteIsNotRetried) {
  int served = 0;
  RawServer raw([&](const std::string&, int fd) {
    if (served++ == 0) {
      RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      char buf[4096];
      (void)::recv(fd, buf, sizeof buf, 0);
      RawServer::write_all(fd, "HTTP/1.1 2");  // then the connection ends
    } else {
      RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno");
    }
  });
  block_on([&]() -> Task<void> {
    Client client(raw.url());
    auto r = co_await client.get("/");
    EXPECT_EQ(co_await r.text(), "ok");
    EXPECT_THROW(co_await client.request(Method::Post, "/charge", std::string("once")), ClientError);
    EXPECT_EQ(raw.accepted(), 1);
  }());
}

}  // namespace
}  // namespace platform::http
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
