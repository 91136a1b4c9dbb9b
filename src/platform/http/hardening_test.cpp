// Hostile and malformed traffic against the HTTP server and client, sent as raw bytes over loopback.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "support/fake_http.hpp"
#include "support/loop_wait.hpp"
#include "support/pace.hpp"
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

using testsupport::RawConnection;
using testsupport::RawServer;

// Serves `handler` on a free port while `body` runs with the port, then stops the server.
void serve_and(RequestHandler handler, std::function<Task<void>(Server&)> body, ListenOptions options = {}) {
  block_on([&]() -> Task<void> {
    Server server("127.0.0.1:0", options);
    TaskGroup group;
    group.spawn(server.serve(handler));
    co_await body(server);
    group.cancel();
    co_await group.wait();
  }());
}

// Answers with the body length it read ("/read") or 404 without reading it (anything else).
Task<void> length_or_404(ServerRequest& req, ServerResponse& resp) {
  if (req.target() == "/read") {
    std::string body = co_await req.read_all();
    resp.write_head(200, "OK", {});
    co_await resp.write(std::to_string(body.size()));
  } else {
    resp.write_head(404, "Not Found", {});
  }
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

Task<std::string> exchange(int port, std::string bytes) {
  co_return co_await run_blocking([port, bytes] {
    RawConnection c(port);
    c.send(bytes);
    return c.read_to_end();
  });
}

// A fresh, ordinary request still gets its answer.
Task<void> expect_alive(int port) {
  std::string out = co_await exchange(port,
                                      "POST /read HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
                                      "Connection: close\r\n\r\nhi");
  EXPECT_EQ(status_line(out), "HTTP/1.1 200 OK") << out;
}

TEST(HttpHardening, OversizedTrailersAndChunkExtensionsEndOnlyTheirConnection) {
  struct Case {
    const char* name;
    std::string target;
    std::string body;  // after the request head
  };
  std::string big_field = "X-T: " + std::string(65534, 'a') + "\r\n";
  std::string huge_field = "X-T: " + std::string(70000, 'a') + "\r\n";
  std::vector<Case> cases = {
      {"trailer of 65,534 read by the handler", "/read", "2\r\nhi\r\n0\r\n" + big_field + "\r\n"},
      {"trailer of 70,000 read by the handler", "/read", "2\r\nhi\r\n0\r\n" + huge_field + "\r\n"},
      {"trailer of 65,534 drained after a 404", "/other", "2\r\nhi\r\n0\r\n" + big_field + "\r\n"},
      {"chunk extension of 100,000", "/read", "2;" + std::string(100000, 'e') + "\r\nhi\r\n0\r\n\r\n"},
  };
  serve_and(length_or_404, [&](Server& server) -> Task<void> {
    for (const auto& c : cases) {
      std::string out = co_await exchange(
          server.port(), "POST " + c.target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body +
                             "GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      // Whatever was answered, nothing after the refused body is served as a request.
      EXPECT_EQ(out.find("HTTP/1.1 200 OK\r\n", out.find("\r\n\r\n")), std::string::npos) << c.name;
      co_await expect_alive(server.port());
    }
  });
}

TEST(HttpHardening, AFloodOfChunkExtensionsIsCutOffEarly) {
  serve_and(length_or_404, [&](Server& server) -> Task<void> {
    int port = server.port();
    bool cut_off = co_await run_blocking([port] {
      RawConnection c(port);
      c.send("POST /read HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;");
      std::string piece(1 << 20, 'e');
      // 64 MiB of one chunk header: the server must give up long before, not buffer it.
      for (int i = 0; i < 64; ++i)
        if (!c.send(piece)) return true;
      return c.closed_by_peer();
    });
    EXPECT_TRUE(cut_off);
    co_await expect_alive(port);
  });
}

TEST(HttpHardening, TransferEncodingOtherThanAFinalChunkedIsRefused) {
  struct Case {
    const char* coding;
    const char* status;
  };
  std::vector<Case> cases = {{"gzip", "HTTP/1.1 400 Bad Request"},
                             {"chunked, gzip", "HTTP/1.1 400 Bad Request"},
                             {"chunked, chunked", "HTTP/1.1 400 Bad Request"},
                             {"gzip, chunked", "HTTP/1.1 501 Not Implemented"}};
  int handled = 0;
  RequestHandler handler = [&](ServerRequest& req, ServerResponse& resp) -> Task<void> {
    ++handled;
    co_await length_or_404(req, resp);
  };
  serve_and(handler, [&](Server& server) -> Task<void> {
    for (const auto& c : cases) {
      std::string out =
          co_await exchange(server.port(), std::string("POST /read HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                       "Transfer-Encoding: ") +
                                               c.coding + "\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n");
      EXPECT_EQ(out.substr(0, out.find("\r\n")), c.status) << c.coding;
      EXPECT_NE(out.find("Connection: close"), std::string::npos);
      EXPECT_EQ(out.find("HTTP/1.1", 4), std::string::npos) << "a second answer for " << c.coding;
    }
    EXPECT_EQ(handled, 0);
    co_await expect_alive(server.port());
  });
}

// Reads the body up to 1,000 bytes: 200 within it, 413 past it, 400 for broken framing; on "/other" it
// answers 404 and leaves the body to the server.
Task<void> limited(ServerRequest& req, ServerResponse& resp) {
  if (req.target() == "/other") {
    resp.write_head(404, "Not Found", {});
    co_return;
  }
  int code = 200;
  try {  // caught by hand: only the refusals
    co_await req.read_all(1000);
  } catch (const BodyTooLarge&) {
    code = 413;
  } catch (const MalformedBody&) {
    code = 400;
  }
  resp.write_head(code, code == 413 ? "Payload Too Large" : code == 400 ? "Bad Request" : "OK", {});
}

// A reader's limit below the server's bound is the bound for the declared sizes too: a chunk whose size
// line passes it is refused (BodyTooLarge) as soon as the line has come, and so is a Content-Length past
// it, unread; the answer then closes the connection.
TEST(HttpHardening, AReadersLimitRefusesADeclaredSizePastItAtOnce) {
  serve_and(limited, [](Server& server) -> Task<void> {
    const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& text :
         {head + "Transfer-Encoding: chunked\r\n\r\n3e9\r\nab", head + "Content-Length: 1001\r\n\r\nab"}) {
      std::string answer = co_await run_blocking([port = server.port(), text] {
        RawConnection c(port, 3000);  // kept open: only the refusal ends the wait
        c.send(text);
        return c.read_to_end();
      });
      EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large") << text;
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
    std::string within = co_await exchange(
        server.port(), head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n3e8\r\n" +
                           std::string(1000, 'x') + "\r\n0\r\n\r\n");
    EXPECT_EQ(status_line(within), "HTTP/1.1 200 OK");
  });
}

// Every answer that closes its connection with the request unread reaches a client that writes its whole
// request before it reads, as most clients do: the server drops what still comes instead of resetting the
// connection under the client's write. Each case is sent three times, since a reset races the answer.
TEST(HttpHardening, AnAnswerThatLeavesTheRequestUnreadReachesAClientThatSendsItWhole) {
  const std::size_t n = std::size_t{16} << 20;
  const std::string body(n, 'x');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
  const std::string chunked =
      "Transfer-Encoding: chunked\r\n\r\n" + std::string(size_line) + body + "\r\n0\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(n) + "\r\n\r\n" + body;
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"a Content-Length past the reader's limit", "POST /limited HTTP/1.1\r\n" + host + length,
       "HTTP/1.1 413 Payload Too Large"},
      {"a chunk size past the reader's limit", "POST /limited HTTP/1.1\r\n" + host + chunked,
       "HTTP/1.1 413 Payload Too Large"},
      {"a chunk size that is no number",
       "POST /limited HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body,
       "HTTP/1.1 400 Bad Request"},
      {"a body the handler left past what the server drains", "POST /other HTTP/1.1\r\n" + host + length,
       "HTTP/1.1 404 Not Found"},
      {"a broken chunk size in a body the handler left",
       "POST /other HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body,
       "HTTP/1.1 404 Not Found"},
      {"a transfer coding the server cannot decode",
       "POST /limited HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n" +
           std::string(size_line) + body,
       "HTTP/1.1 501 Not Implemented"},
      {"two Host fields", "POST /limited HTTP/1.1\r\n" + host + host + length, "HTTP/1.1 400 Bad Request"},
      {"a header past its bound",
       "POST /limited HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'a') + "\r\n" + length,
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  serve_and(limited, [&](Server& server) -> Task<void> {
    for (const auto& c : cases) {
      for (int round = 0; round < 3; ++round) {
        auto [sent, answer] = co_await run_blocking([port = server.port(), &c] {
          RawConnection conn(port);
          bool whole = conn.send(c.request);
          return std::pair{whole, conn.read_to_end()};
        });
        EXPECT_TRUE(sent) << c.name << ": the server reset the connection under the client's write";
        EXPECT_EQ(status_line(answer), c.status) << c.name;
      }
    }
    // The last connection closes once the server has seen its client's end, which may come a moment after
    // the client read the answer.
    EXPECT_TRUE(co_await testsupport::loop_wait_until([&server] { return server.connections() == 0; }));
    EXPECT_EQ(server.connections(), 0u);
    co_await expect_alive(server.port());
  });
}

// A client that sends a body announced as 1 GiB after reading the answer to its header, in pieces of
// `piece` bytes `pause_ms` apart, until the server cuts it: the status, the bytes sent and how long it took.
struct Flood {
  std::string status;
  std::size_t sent = 0;
  std::int64_t ms = 0;
};
Flood flood(int port, std::size_t piece, int pause_ms) {
  Flood out;
  RawConnection c(port, 30000);
  c.send("POST /limited HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n");
  out.status = status_line(c.read_some(20));
  const std::string bytes(piece, 'x');
  auto start = std::chrono::steady_clock::now();
  while (out.sent < (std::size_t{1} << 30) && c.send(bytes)) {
    out.sent += piece;
    if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  out.ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return out;
}

// What a client sends after an answer that closes its connection is dropped for the linger's total bound at
// most (and 256 MiB): a client that never stops sending is cut there, after it has read its answer, and the
// lingering connections hold up no other client.
TEST(HttpHardening, AClientThatNeverStopsSendingIsCutAtTheLingerBound) {
  ListenOptions slow_bound;
  slow_bound.linger_total_ms = 800;
  serve_and(
      limited,
      [&](Server& server) -> Task<void> {
        // Eight slow senders linger at once; a fresh request meanwhile is answered at once.
        // Their own threads, so the worker pool stays free for the fresh request.
        std::vector<Flood> slow(8);
        std::vector<std::thread> clients;
        std::atomic<int> cut{0};
        for (auto& f : slow)
          clients.emplace_back([&f, &cut, port = server.port()] {
            f = flood(port, 4096, 10);
            ++cut;
          });
        co_await sleep_ms(200);
        co_await expect_alive(server.port());
        EXPECT_EQ(cut.load(), 0) << "the fresh request was answered only after lingering clients were cut";
        co_await run_blocking([&clients] {
          for (auto& t : clients) t.join();
        });
        for (const auto& f : slow) {
          EXPECT_EQ(f.status, "HTTP/1.1 413 Payload Too Large");
          EXPECT_GE(f.ms, 500) << "cut before the bound";
          EXPECT_LT(f.ms, slow_bound.linger_total_ms + testsupport::kLoadedMachineBoundMs)
              << "not cut at the bound";
        }
      },
      slow_bound);
  ListenOptions long_bound;
  long_bound.linger_total_ms = 60000;
  serve_and(
      limited,
      [&](Server& server) -> Task<void> {
        Flood fast = co_await run_blocking([port = server.port()] { return flood(port, 1 << 16, 0); });
        EXPECT_EQ(fast.status, "HTTP/1.1 413 Payload Too Large");
        EXPECT_GE(fast.sent, std::size_t{256} << 20);
        EXPECT_LT(fast.sent, std::size_t{320} << 20) << "not cut at 256 MiB";
        EXPECT_LT(fast.ms, 30000);
      },
      long_bound);
}

// The lingering close waits on the client's pace, not on a clock of its own: a client that goes on sending,
// however slowly, keeps the connection past the idle bound and reads its answer whole after its body, and
// one that falls silent is cut once the idle bound has passed since its last byte.
TEST(HttpHardening, ALingeringCloseCutsOnlyAClientThatFallsSilent) {
  ListenOptions bounds;
  bounds.linger_idle_ms = 1000;
  bounds.linger_total_ms = 60000;
  struct Case {
    const char* name;
    int pieces, gap_ms;  // what the client sends after the answer, then a silence
    int silence_ms;
    bool cut;  // the connection is gone after the silence
  };
  const Case cases[] = {
      {"a slow sender, gaps under the bound", 12, 300, 300, false},
      {"a sender that stalls past the bound", 3, 300, 3000, true},
  };
  serve_and(
      limited,
      [&](Server& server) -> Task<void> {
        for (const auto& c : cases) {
          auto seen = co_await run_blocking([&c, port = server.port()] {
            RawConnection conn(port, 10000);
            conn.send("POST /limited HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n");
            std::string status = status_line(conn.read_some(20));
            bool kept = true;
            for (int i = 0; i < c.pieces && kept; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
              kept = conn.send(std::string(4096, 'x'));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(c.silence_ms));
            // A connection the server has closed resets the first piece; the second send then fails.
            bool alive = kept && conn.send("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            alive = alive && conn.send("x");
            return std::make_pair(status, alive);
          });
          EXPECT_EQ(seen.first, "HTTP/1.1 413 Payload Too Large") << c.name;
          EXPECT_EQ(seen.second, !c.cut) << c.name;
        }
      },
      bounds);
}

// The cuts a server told (ListenOptions::linger_cut), and how many, for a client's thread to wait on.
struct Told {
  std::vector<LingerCut> cuts;
  std::atomic<int> count{0};
};
Task<void> note_cut(Told* told, LingerCut cut) {
  told->cuts.push_back(std::move(cut));
  ++told->count;
  co_return;
}

// Every lingering connection the server cuts before its client closed is told once, with its cause: a
// client silent past the idle bound, one still sending at the total bound, one past the bytes a lingering
// close drops, one whose place the connection limit gave to a new client. A client that closes its side
// itself is not told.
TEST(HttpHardening, EveryCutLingeringConnectionIsToldWithItsCause) {
  struct Case {
    const char* name;
    std::int64_t idle_ms, total_ms;
    std::size_t piece;  // what the client sends after its answer, pause_ms apart, until it is cut
    int pause_ms;
    std::optional<LingerCutCause> cause;  // nothing: the client closes after one piece
    bool make_room = false;               // a new client comes while it lingers, the limit full
  };
  const Case cases[] = {
      {"silent past the idle bound", 300, 60000, 0, 0, LingerCutCause::Idle},
      {"still sending at the total bound", 60000, 800, 4096, 20, LingerCutCause::Total},
      {"past the bytes dropped", 60000, 60000, 1 << 16, 0, LingerCutCause::Bytes},
      {"its place given to a new client", 60000, 60000, 0, 0, LingerCutCause::Room, true},
      {"closed by its client", 60000, 60000, 4096, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Told told;
    ListenOptions options;
    options.linger_idle_ms = c.idle_ms;
    options.linger_total_ms = c.total_ms;
    if (c.make_room) {
      options.max_connections = 2;
      options.trusted_share_percent = 50;
    }
    options.linger_cut = [&told](LingerCut cut) { return note_cut(&told, std::move(cut)); };
    serve_and(
        limited,
        [&](Server& server) -> Task<void> {
          std::string status = co_await run_blocking([&c, &told, port = server.port()] {
            RawConnection conn(port, 30000);
            conn.send("POST /limited HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n");
            std::string line = status_line(conn.read_some(20));
            if (c.make_room) {
              RawConnection fresh(port);
              fresh.send("GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
              EXPECT_EQ(status_line(fresh.read_to_end()), "HTTP/1.1 404 Not Found") << c.name;
            }
            if (!c.cause) {
              conn.send(std::string(c.piece, 'x'));
              return line;  // and closes
            }
            if (c.piece == 0) {
              // Silent until the server has cut it.
              EXPECT_TRUE(testsupport::wait_until([&told] { return told.count > 0; })) << c.name;
              return line;
            }
            const std::string bytes(c.piece, 'x');
            while (conn.send(bytes))
              if (c.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
            return line;
          });
          EXPECT_EQ(status, "HTTP/1.1 413 Payload Too Large") << c.name;
          // The callback runs on its own, after the close: a turn of the loop after the connection's end.
          (void)co_await testsupport::loop_wait_until(
              [&] { return server.connections() == 0 && (!c.cause || told.count > 0); });
          co_await yield_now();
        },
        options);
    if (!c.cause) {
      EXPECT_TRUE(told.cuts.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(told.cuts.size(), 1u) << c.name;
    EXPECT_EQ(told.cuts[0].cause, *c.cause) << c.name;
    EXPECT_EQ(told.cuts[0].peer_address, "127.0.0.1") << c.name;
    if (c.cause == LingerCutCause::Idle) EXPECT_GE(told.cuts[0].silent_ms, 300) << c.name;
    if (c.cause == LingerCutCause::Total) EXPECT_GE(told.cuts[0].lingered_ms, 800) << c.name;
    if (c.cause == LingerCutCause::Bytes) EXPECT_GT(told.cuts[0].dropped, std::uint64_t{256} << 20) << c.name;
  }
}

// A new client past the limit takes the place of one that waits for a request header before that of one
// still sending the body its answer refused: the lingering client keeps its connection, sends the rest of
// its body and reads its whole answer.
TEST(HttpHardening, MakingRoomSparesALingeringClientWhileAHeaderWaits) {
  ListenOptions options;
  options.max_connections = 3;
  options.trusted_share_percent = 34;  // one place kept: two for clients not vouched for
  serve_and(
      limited,
      [&](Server& server) -> Task<void> {
        co_await run_blocking([port = server.port()] {
          RawConnection lingering(port, 10000);
          lingering.send("POST /limited HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000\r\n\r\n");
          std::string answer = lingering.read_some(12);  // answered: it lingers
          // Accepted before the fresh client, so it is among the connections when room is made.
          RawConnection waiting(port, 10000);
          waiting.send("GET / HTTP/1.1\r\nHost: x");  // half-sent
          RawConnection fresh(port);
          fresh.send("GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
          EXPECT_EQ(status_line(fresh.read_to_end()), "HTTP/1.1 404 Not Found");
          EXPECT_TRUE(waiting.closed_by_peer()) << "the header's client kept its place";
          // A connection the server has closed resets the first piece; the second send then fails.
          bool kept = lingering.send(std::string(200000, 'x'));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          EXPECT_TRUE(kept && lingering.send("x")) << "the lingering client was cut";
          answer += lingering.read_to_end();
          EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large")) << answer;
          EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
        });
      },
      options);
}

TEST(HttpHardening, AnAbsoluteFormTargetSplitsIntoItsAuthorityAndOriginForm) {
  struct Case {
    std::string_view target;
    std::optional<std::string_view> authority, origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/health?x=1", "127.0.0.1:8080", "/health?x=1"},
      {"HTTPS://[::1]", "[::1]", "/"},
      {"http://localhost?x", "localhost", "/?x"},
      {"/health", std::nullopt, std::nullopt},
      {"ftp://127.0.0.1/", std::nullopt, std::nullopt},
      {"http://user@127.0.0.1/", std::nullopt, std::nullopt},
      {"http:///x", std::nullopt, std::nullopt},
      {"http://127.0.0.1:x/", std::nullopt, std::nullopt},
      {"http://127.0.0.1/a#f", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto split = split_absolute_target(c.target);
    EXPECT_EQ(split.has_value(), c.authority.has_value()) << c.target;
    if (!split || !c.authority) continue;
    EXPECT_EQ(split->authority, *c.authority) << c.target;
    EXPECT_EQ(split->origin_form, *c.origin) << c.target;
  }
}

TEST(HttpHardening, HostMustBeOneHostAndPort) {
  serve_and(length_or_404, [&](Server& server) -> Task<void> {
    for (const char* host :
         {"localhost:80@evil", "localhost:evil.com", "a b", "[::1", "h:1:2", ":80", "x/y"}) {
      std::string out = co_await exchange(
          server.port(), std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(status_line(out), "HTTP/1.1 400 Bad Request") << host;
    }
    std::string out = co_await exchange(
        server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(out), "HTTP/1.1 400 Bad Request");
    for (const char* host : {"127.0.0.1:8080", "localhost", "[::1]:1", "example.com"}) {
      out = co_await exchange(
          server.port(), std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(status_line(out), "HTTP/1.1 404 Not Found") << host;
    }
  });
}

TEST(HttpHardening, AnHttp10StreamSaysConnectionOnce) {
  RequestHandler handler = [](ServerRequest&, ServerResponse& resp) -> Task<void> {
    resp.write_head(200, "OK", {{"Content-Type", "text/event-stream"}, {"Connection", "keep-alive"}});
    co_await resp.write("data: 1\n\n");
    co_await resp.flush();
  };
  serve_and(handler, [&](Server& server) -> Task<void> {
    std::string out = co_await exchange(server.port(), "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(out,
              "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: 1\n\n");
  });
}

TEST(HttpHardening, SlowHeadersAndIdleConnectionsAreClosed) {
  ListenOptions options;
  options.header_timeout_ms = 300;
  options.idle_timeout_ms = 600;
  serve_and(
      length_or_404,
      [&](Server& server) -> Task<void> {
        int port = server.port();
        auto closed_after = [port](std::string first, bool full_request) {
          RawConnection c(port, 5000);
          c.send(first);
          if (full_request) c.read_some(10);
          auto start = std::chrono::steady_clock::now();
          bool closed = c.closed_by_peer();
          auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
          return closed ? ms : -1;
        };
        // Half a header: closed after the header time-out.
        auto half = co_await run_blocking([&] { return closed_after("GET / HTTP/1.1\r\nHost: x", false); });
        EXPECT_GE(half, 150);
        EXPECT_LT(half, 3000);
        // A kept-alive connection that says nothing more: closed after the idle time-out.
        auto idle = co_await run_blocking(
            [&] { return closed_after("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true); });
        EXPECT_GE(idle, 300);
        EXPECT_LT(idle, 4000);
        EXPECT_EQ(server.connections(), 0u);
      },
      options);
}

TEST(HttpHardening, ConnectionsPastTheLimitAreAnsweredAtOnce) {
  ListenOptions options;
  options.max_connections = 4;
  serve_and(
      length_or_404,
      [&](Server& server) -> Task<void> {
        int port = server.port();
        std::vector<std::unique_ptr<RawConnection>> held;
        for (int i = 0; i < 4; ++i) {
          held.push_back(std::make_unique<RawConnection>(port));
          held.back()->send("GET / HTTP/1.1\r\nHost: x");  // half-sent
        }
        while (server.connections() < 4) co_await sleep_ms(5);
        std::string out = co_await exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(status_line(out), "HTTP/1.1 503 Service Unavailable");
        held.clear();
        while (server.connections() > 0) co_await sleep_ms(5);
        co_await expect_alive(port);
      },
      options);
}

TEST(HttpHardening, IdleUntrustedConnectionsGiveWayAndTrustedOnesKeepTheirShare) {
  // Six connections, half of them kept for connections a handler vouched for.
  ListenOptions options;
  options.max_connections = 6;
  options.trusted_share_percent = 50;
  RequestHandler handler = [](ServerRequest& req, ServerResponse& resp) -> Task<void> {
    if (req.target() == "/trust") resp.trust();
    resp.write_head(200, "OK", {});
    co_await resp.write("ok");
  };
  serve_and(
      handler,
      [&](Server& server) -> Task<void> {
        int port = server.port();
        co_await run_blocking([port] {
          std::vector<std::unique_ptr<RawConnection>> trusted, idle;
          for (int i = 0; i < 2; ++i) {
            trusted.push_back(std::make_unique<RawConnection>(port));
            trusted.back()->send("GET /trust HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            EXPECT_TRUE(trusted.back()->read_some(15).starts_with("HTTP/1.1 200 OK"));
          }
          for (int i = 0; i < 10; ++i) {
            idle.push_back(std::make_unique<RawConnection>(port, 2000));
            idle.back()->send("GET / HTTP/1.1\r\nHost: x");  // half-sent
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          // A new client is served in the place of the oldest idle one; the trusted ones keep theirs.
          RawConnection fresh(port);
          fresh.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
          EXPECT_TRUE(fresh.read_to_end().starts_with("HTTP/1.1 200 OK"));
          for (auto& t : trusted) {
            t->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            EXPECT_TRUE(t->read_some(15).starts_with("HTTP/1.1 200 OK"));
          }
          // The oldest idle clients were closed to make room; the newest still wait.
          EXPECT_TRUE(idle.front()->closed_by_peer());
          EXPECT_FALSE(idle.back()->closed_by_peer());
        });
      },
      options);
}

TEST(HttpHardening, AStreamWhoseClientLeftEnds) {
  int ended = 0;
  RequestHandler handler = [&](ServerRequest&, ServerResponse& resp) -> Task<void> {
    struct Count {
      int* n;
      ~Count() { ++*n; }
    } count{&ended};
    resp.write_head(200, "OK", {{"Content-Type", "text/event-stream"}});
    co_await resp.write("data: ready\n\n");
    co_await resp.flush();
    Event never;
    co_await never.wait();
  };
  serve_and(handler, [&](Server& server) -> Task<void> {
    int port = server.port();
    co_await run_blocking([port] {
      std::vector<std::unique_ptr<RawConnection>> streams;
      for (int i = 0; i < 20; ++i) {
        streams.push_back(std::make_unique<RawConnection>(port));
        streams.back()->send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        streams.back()->read_some(20);
      }
    });  // every client closes here
    EXPECT_TRUE(
        co_await testsupport::loop_wait_until([&] { return ended >= 20 && server.connections() == 0; }));
    EXPECT_EQ(ended, 20);
    EXPECT_EQ(server.connections(), 0u);
  });
}

TEST(HttpHardening, TwoThousandConcurrentConnectionsAreServedUnderTheDefaultLimit) {
  // Both ends live in this process: room for 4,000 sockets and the rest.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4500 && lim.rlim_max >= 4500) {
    lim.rlim_cur = 4500;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 4500) GTEST_SKIP() << "descriptor limit below 4,500";
  serve_and(length_or_404, [&](Server& server) -> Task<void> {
    int port = server.port();
    int answered = co_await run_blocking([port] {
      std::vector<std::unique_ptr<RawConnection>> conns;
      for (int i = 0; i < 2000; ++i) {
        conns.push_back(std::make_unique<RawConnection>(port));
        conns.back()->send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      }
      int ok = 0;
      for (auto& c : conns)
        if (c->read_some(20).starts_with("HTTP/1.1 404 Not Found")) ++ok;
      return ok;
    });
    EXPECT_EQ(answered, 2000);
  });
}

// ---- client ----

// Also a status outside 100-599 (RFC 9110, section 15): "000" is no status.
TEST(HttpHardening, ClientRefusesOversizedTrailersExtensionsAndStatusesOutOfRangeWithAnError) {
  std::vector<std::string> answers = {
      "HTTP/1.1 000 Nothing\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.0 099 Low\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 600 High\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: " + std::string(70000, 'a') +
          "\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: " + std::string(65534, 'a') +
          "\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + std::string(200000, 'e') +
          "\r\nhi\r\n0\r\n\r\n",
  };
  std::size_t next = 0;
  RawServer raw(
      [&](const std::string&, int fd) { RawServer::write_all(fd, answers[next++ % answers.size()]); });
  block_on([&]() -> Task<void> {
    for (std::size_t i = 0; i < answers.size(); ++i) {
      bool failed = false;
      try {
        auto r = co_await fetch(Method::Get, raw.url() + "/");
        (void)co_await r.text();
      } catch (const ClientError&) {
        failed = true;
      }
      EXPECT_TRUE(failed) << "answer " << i;
    }
  }());
}

TEST(HttpHardening, ClientOwnsFramingAndHostAndRefusesBadFields) {
  block_on([]() -> Task<void> {
    testsupport::FakeHttpServer fake;
    Client client(fake.url(), {{"Host", "evil.example"}});
    auto r =
        co_await client.request(Method::Post, "/x", std::string("body"),
                                {{"Transfer-Encoding", "chunked"}, {"Content-Length", "99"}, {"X-Ok", "1"}});
    EXPECT_EQ(r.status(), 200);
    (void)co_await r.text();
    auto seen = fake.requests().at(0);
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
    EXPECT_FALSE(seen.header("Transfer-Encoding"));
    EXPECT_EQ(seen.header("Content-Length"), "4");
    EXPECT_EQ(seen.body, "body");
    EXPECT_EQ(seen.header("X-Ok"), "1");
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"Bad Name", "v"}, {"Bad:Name", "v"}, {"", "v"}, {"X-\x01", "v"}, {"X-Ok", "a\r\nX-In: 1"}}) {
      bool refused = false;
      try {
        (void)co_await client.get("/", {{name, value}});
      } catch (const ClientError&) {
        refused = true;
      }
      EXPECT_TRUE(refused) << name;
    }
    EXPECT_EQ(fake.requests().size(), 1u);
    co_await fake.stop();
  }());
}

// ---- the event loop ----

// How often `answer` holds the header line `line`.
int count_lines(const std::string& answer, const std::string& line) {
  int n = 0;
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  for (auto at = head.find("\r\n" + line + "\r\n"); at != std::string::npos;
       at = head.find("\r\n" + line + "\r\n", at + 1))
    ++n;
  return n;
}

TEST(HttpHardening, TheAnswerFieldsGoOnEveryAnswerOnce) {
  ListenOptions options;
  options.answer_fields = {{"Content-Security-Policy", "sandbox"}, {"X-Content-Type-Options", "nosniff"}};
  // A handler's own fields of those names give way; a stream and an answer with no head written get them.
  RequestHandler handler = [](ServerRequest& req, ServerResponse& resp) -> Task<void> {
    if (req.target() == "/own") {
      resp.write_head(200, "OK",
                      {{"content-security-policy", "default-src *"}, {"X-Content-Type-Options", "sniff"}});
      co_await resp.write("own");
    } else if (req.target() == "/stream") {
      resp.write_head(200, "OK", {{"Content-Type", "text/event-stream"}});
      co_await resp.write("data: 1\n\n");
      co_await resp.flush();
    } else {
      co_await resp.write("plain");
    }
  };
  const std::string requests[] = {
      "GET /own HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      "HEAD /plain HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      "GET /plain HTTP/1.0\r\n\r\n",
      // Refused before any handler runs.
      "NOT A REQUEST\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "BREW / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(70000, 'x') + ": y\r\n\r\n",
  };
  serve_and(
      handler,
      [&](Server& server) -> Task<void> {
        for (const auto& request : requests) {
          std::string out = co_await exchange(server.port(), request);
          const std::string what = request.substr(0, 30);
          EXPECT_EQ(count_lines(out, "Content-Security-Policy: sandbox"), 1) << what << out.substr(0, 300);
          EXPECT_EQ(count_lines(out, "X-Content-Type-Options: nosniff"), 1) << what << out.substr(0, 300);
          EXPECT_EQ(out.find("default-src"), std::string::npos) << what;
          EXPECT_EQ(out.find(": sniff"), std::string::npos) << what;
        }
      },
      options);
  // A server without them writes none of its own.
  serve_and(handler, [&](Server& server) -> Task<void> {
    std::string out = co_await exchange(server.port(), requests[0]);
    EXPECT_EQ(count_lines(out, "Content-Security-Policy: sandbox"), 0) << out;
    EXPECT_EQ(count_lines(out, "content-security-policy: default-src *"), 1) << out;
  });
}

TEST(EventLoop, AFailureRaisedInsideACompletionEndsOnlyThatWork) {
  testing::internal::CaptureStderr();
  int value = block_on([]() -> Task<int> {
    boost::asio::post(loop(), [] { throw std::runtime_error("boom inside a completion"); });
    co_await sleep_ms(20);
    co_return 7;
  }());
  EXPECT_EQ(value, 7);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("boom inside a completion"), std::string::npos);
}

}  // namespace
}  // namespace platform::http
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
