// What a web page or a hostile local client could do to a loopback server of the toolkit: cross-site
// requests, bodies of the wrong media type, huge bodies, file swaps under the static root.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/httpx/file_server.hpp"
#include "internal/httpx/json_request.hpp"
#include "internal/httpx/router.hpp"
#include "internal/httpx/server.hpp"
#include "internal/httpx/test_harness.hpp"
#include "platform/http/client.hpp"
#include "platform/json/value.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: awaited in the
// statement that calls them, or handlers the server or fake server owns while they run (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace internal::httpx {
namespace {

using platform::Task;
namespace phttp = platform::http;
namespace fs = std::filesystem;

using harness::serve_and;

// Writes `bytes` exactly as given on a fresh connection and returns what arrives until the server
// closes it. The requests sent through here therefore carry "Connection: close" or get an answer
// that closes, otherwise the read would have no end to wait for. The lambda owns copies of its
// arguments while the blocking socket calls run.
Task<std::string> raw_exchange(int port, std::string bytes) {
  co_return co_await platform::run_blocking([port, bytes] {
    testsupport::RawConnection c(port);
    c.send(bytes);
    return c.read_to_end();
  });
}

// Without a CRLF, `find` gives npos and `substr` returns the whole answer, so an empty or cut-off
// reply shows up as such in the failed comparison.
std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(CrossSite, ForeignOriginsAreRefusedBeforeTheHandlerRuns) {
  int ran = 0;
  Handler inner = [&](Request&, ResponseWriter& w) -> Task<void> {
    ++ran;
    co_await w.write("acted");
  };
  serve_and(cors(inner, CorsOptions{{"https://app.example"}}), [&](int port) -> Task<void> {
    for (const char* method : {"POST", "GET", "OPTIONS", "DELETE"}) {
      // Pages of other local servers (other loopback ports, other schemes) are foreign too.
      std::string other_port = std::to_string(port == 65535 ? 1 : port + 1);
      for (const std::string& origin :
           {std::string("https://evil.example"), std::string("null"),
            std::string("http://localhost.evil.example"), std::string("http://localhost:80@evil.example"),
            std::string("http://127.0.0.1:1/x"), std::string("http://localhost:5173"),
            "http://127.0.0.1:" + other_port, "http://localhost:" + other_port,
            "https://127.0.0.1:" + std::to_string(port), std::string("http://127.0.0.1"),
            "http://[::1]:" + std::to_string(port)}) {
        // The Host header carries no port, yet the server's own origins are accepted further down
        // only with one, so comparing Origin with Host would not pass this test. A text/plain POST
        // is also a request a browser sends without a preflight, which leaves the Origin check
        // alone to stop it.
        std::string out = co_await raw_exchange(
            port, std::string(method) + " /act HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
                      "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
        EXPECT_EQ(status_of(out), "HTTP/1.1 403 Forbidden") << method << " " << origin;
        // Without this header a browser also keeps the 403 answer from the foreign page's script.
        EXPECT_EQ(out.find("Access-Control-Allow-Origin"), std::string::npos);
        EXPECT_NE(out.find("\"message\":\"Origin not allowed\""), std::string::npos);
      }
    }
    // Four methods times eleven origins make 44 requests, OPTIONS included, and none may have
    // reached `inner`.
    EXPECT_EQ(ran, 0);
    // The server's own origins, listed origins and requests without an Origin still reach the handler.
    for (const std::string& origin : {"Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n",
                                      "Origin: http://localhost:" + std::to_string(port) + "\r\n",
                                      std::string("Origin: https://app.example\r\n"), std::string()}) {
      std::string out =
          co_await raw_exchange(port, std::string("POST /act HTTP/1.1\r\nHost: 127.0.0.1\r\n") + origin +
                                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(status_of(out), "HTTP/1.1 200 OK") << origin;
    }
    // One run for each accepted case: own address, own name, the listed origin, no Origin at all.
    EXPECT_EQ(ran, 4);
  });
}

TEST(CrossSite, JsonBodiesNeedTheJsonMediaType) {
  int parsed = 0;
  Handler handler = [&](Request& req, ResponseWriter& w) -> Task<void> {
    // `parsed` moves only once read_json has returned, so a body refused for its type leaves the
    // count alone.
    auto v = co_await JsonRequestReader(req).read_json();
    ++parsed;
    co_await w.write_json(v);
  };
  struct Case {
    std::optional<std::string> type;
    int status;
  };
  // The type is compared whole, so "application/jsonx" fails although it starts with the right
  // name. Letter case, parameters and a space before the semicolon make no difference.
  std::vector<Case> cases = {
      {std::nullopt, 415},
      {"text/plain", 415},
      {"application/x-www-form-urlencoded", 415},
      {"multipart/form-data; boundary=x", 415},
      {"application/jsonx", 415},
      {"application/json", 200},
      {"application/json; charset=utf-8", 200},
      {"Application/JSON ;charset=UTF-8", 200},
  };
  serve_and(handler, [&](int port) -> Task<void> {
    phttp::Client client("http://127.0.0.1:" + std::to_string(port));
    for (const auto& c : cases) {
      phttp::Headers h;
      if (c.type) h.emplace_back("Content-Type", *c.type);
      // The body is valid JSON in every case, so only the media type can decide the status.
      auto r = co_await client.request(phttp::Method::Post, "/", std::string("{\"a\":1}"), h);
      std::string text = co_await r.text();
      EXPECT_EQ(r.status(), c.status) << c.type.value_or("(none)");
      if (c.status == 415)
        EXPECT_EQ(platform::json::parse(text).at("error").at("message").as_string(),
                  "Request body must be application/json");
    }
    EXPECT_EQ(parsed, 3);
  });
}

TEST(Limits, ATooLargeBodyIsAnsweredWithConnectionClose) {
  Handler handler = [](Request& req, ResponseWriter& w) -> Task<void> {
    co_await w.write(std::to_string((co_await req.body.read_all()).size()));
  };
  serve_and(handler, [&](int port) -> Task<void> {
    // Announced too large: refused at once.
    std::string out = co_await raw_exchange(
        port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 70000000\r\n\r\nsome of it");
    // Only 10 of the 70000000 announced bytes were sent, so the answer has to rest on
    // Content-Length and not on reading the body.
    EXPECT_EQ(status_of(out), "HTTP/1.1 413 Payload Too Large");
    // The unread rest of the body would be taken for the next request if the connection stayed
    // open.
    EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << out;
    // Chunked past the limit: refused while read.
    std::string chunk(1 << 20, 'x');
    // A chunk's size line is hexadecimal: 100000 is 1048576, the 1 << 20 bytes of `chunk`. The two
    // must change together.
    std::string framed = "100000\r\n" + chunk + "\r\n";
    out = co_await platform::run_blocking([port, framed] {
      testsupport::RawConnection c(port);
      c.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
      // At most 65 MiB go out, and the loop ends early once a send fails, as the server may answer
      // and close while data is still coming. No zero-length chunk follows, so the body never ends
      // properly and the 413 can only come from its size.
      for (int i = 0; i < 65 && c.send(framed); ++i) {
      }
      // Ends the sending side only; the answer is still read from the same socket.
      c.shutdown_write();
      return c.read_to_end();
    });
    EXPECT_EQ(status_of(out), "HTTP/1.1 413 Payload Too Large");
    EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos);
  });
}

TEST(Limits, TheServerSettingsBoundSlowClients) {
  ServerOptions options;
  options.header_timeout_ms = 200;
  options.max_connections = 2;
  serve_and(
      not_found,
      [&](int port) -> Task<void> {
        auto [closed, busy] = co_await platform::run_blocking([port] {
          testsupport::RawConnection a(port, 3000), b(port, 3000);
          // The blank line that ends the headers is missing, so `a` and `b` stay unfinished and
          // hold both allowed connections.
          a.send("GET / HTTP/1.1\r\nHost: 127.0.0.1");
          b.send("GET / HTTP/1.1\r\nHost: 127.0.0.1");
          // Lets the server take in `a` and `b` before `c` connects. The pause must stay well
          // below the 200 ms header timeout: once that frees a place, `c` would get the 404 of
          // not_found instead of 503.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          testsupport::RawConnection c(port, 3000);
          c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
          std::string third = c.read_to_end();
          return std::pair{a.closed_by_peer() && b.closed_by_peer(), third};
        });
        EXPECT_TRUE(closed);
        EXPECT_EQ(status_of(busy), "HTTP/1.1 503 Service Unavailable");
      },
      options);
}

TEST(Limits, HostValuesAreParsedStrictly) {
  // The whole value must be a host with an optional numeric port; a valid beginning is not enough,
  // and even one trailing space fails.
  for (const char* host : {"localhost:80@evil", "localhost:evil.com", "localhost@evil", "127.0.0.1:80/x",
                           "[::1]evil", "127.0.0.1 ", ""})
    EXPECT_FALSE(is_loopback_host(host)) << host;
  for (const char* host : {"localhost", "LocalHost:8080", "127.0.0.1:1", "[::1]", "[::1]:80"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
}

TEST(StaticFiles, ADirectorySwappedForALinkOutOfTheRootNeverLeaks) {
  testsupport::TempDir dir;
  fs::path base = dir.path(), root = base / "root", outside = base / "outside";
  fs::create_directories(root / "real");
  fs::create_directories(outside);
  testsupport::write_file(root / "real" / "f.txt", "inside");
  testsupport::write_file(outside / "f.txt", "SECRET");
  fs::create_symlink(root / "real", root / "sub");
  std::atomic<bool> running{true};
  std::thread swapper([&] {
    // Flips root/sub between a link inside the root and a link out of it.
    fs::path tmp = root / "sub.tmp";
    bool out = false;
    while (running) {
      std::error_code ec;
      // create_symlink fails on an existing name, so a leftover of an earlier round goes first.
      // Errors land in `ec`, because an exception leaving the thread would end the whole test
      // program.
      fs::remove(tmp, ec);
      fs::create_symlink(out ? fs::path(root / "real") : outside, tmp, ec);
      // The rename replaces `sub` in one step, so a request finds one link or the other and never
      // a missing name. `out` starts false, so the first flip leads outside.
      fs::rename(tmp, root / "sub", ec);
      out = !out;
    }
  });
  int leaks = 0, served = 0;
  serve_and(FileServer(root.string()).handler(), [&](int port) -> Task<void> {
    phttp::Client client("http://127.0.0.1:" + std::to_string(port));
    for (int i = 0; i < 400; ++i) {
      // The status is not checked: depending on the moment, the link leads inside or outside, and
      // only the text tells which file was read.
      auto r = co_await client.get("/sub/f.txt");
      std::string text = co_await r.text();
      if (text == "SECRET") ++leaks;
      if (text == "inside") ++served;
    }
  });
  // Stop and join come before `dir` and the paths go out of scope, since the thread uses them by
  // reference and destroying a joinable std::thread terminates the program.
  running = false;
  swapper.join();
  EXPECT_EQ(leaks, 0);
  // Shows that the link inside was really followed at times; a server refusing every request would
  // also have no leaks.
  EXPECT_GT(served, 0);
}

TEST(StaticFiles, AFailureIsLoggedWithThePathAlone) {
  testsupport::TempDir dir;
  std::string log = dir.file("log.jsonl");
  fs::create_directories(dir.file("root"));
  // A name longer than the system allows fails the open with ENAMETOOLONG (also as root).
  std::string target = "/" + std::string(300, 'a') + ".html?token=hunter2";
  // The log lies beside the served root, not in it, and is read only after serve_and has returned.
  serve_and(FileServer(dir.file("root"), pino::logger("static", pino::Transport::file(log))).handler(),
            [&](int port) -> Task<void> {
              auto r = co_await harness::client(port).get(target);
              EXPECT_EQ(r.status(), 500);
              (void)co_await r.text();
            });
  std::string line = testsupport::read_file(log);
  EXPECT_NE(line.find(std::string(300, 'a') + ".html"), std::string::npos) << line;
  // The query is part of the name the file server tries to open, yet it must not reach the log,
  // where a token would stay readable.
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
