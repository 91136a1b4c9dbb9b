// The built task server refuses a body past its bound (413) before it reads it, then drops what the client
// still sends: a client that goes on sending with pauses of several seconds between its pieces, as a
// Python client on a busy machine does, is kept to the end of its body and reads the whole answer, while
// one that falls silent is cut, and the server logs one line naming why.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "support/child.hpp"
#include "support/fake_http.hpp"
#include "support/pace.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"

namespace linger_pace_e2e {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kBound = 64 * kMiB;  // the task server's bound on a request body

class LingerPace : public ::testing::Test {
 protected:
  testsupport::TempDir home, served, scratch;
  std::unique_ptr<testsupport::Child> server;
  int port = 0;

  void SetUp() override {
    testsupport::write_file(served.file("index.html"), "<p>served</p>");
    // A provider nobody answers: a refused body never reaches the model.
    testsupport::write_fake_providers(home.path(), "http://127.0.0.1:9/v1");
    server = std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::tarnwick_bin(), "server", "--serve", served.path()},
        testsupport::EnvChanges{{"HOME", home.path()},
                                {"CI", std::nullopt},
                                {"TARNWICK_SERVER_TOKEN", std::nullopt},
                                {"GIT_CONFIG_NOSYSTEM", "1"}},
        served.path(), scratch.file("server.log"));
    port = server->wait_for_port("Listening on port ");
    ASSERT_NE(port, 0) << server->output();
  }

  static std::string head(std::size_t length) {
    return "POST /v1/message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
           "application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  }
  std::size_t cut_lines() const {
    const std::string out = server->output();
    std::size_t n = 0;
    for (auto at = out.find("Cut a lingering connection"); at != std::string::npos;
         at = out.find("Cut a lingering connection", at + 1))
      ++n;
    return n;
  }
};

// Clients that send past the bound, each in pieces with pauses between them: one whose pauses are 6 s
// (a Python client's writes on a busy machine come seconds apart) and one whose pieces are small and 3 s
// apart. Each is kept while it sends and reads the whole 413, its status line and its JSON body, after
// its last piece; no cut is logged.
TEST_F(LingerPace, AClientThatPausesBetweenItsPiecesReadsTheWhole413) {
  struct Case {
    const char* name;
    std::size_t first, piece;  // bytes sent with the head, then in each further piece
    int pieces;
    int pause_ms;  // before each further piece
  };
  const Case cases[] = {{"6 s pauses between 30 MiB pieces", 30 * kMiB, 30 * kMiB, 3, 6000},
                        {"3 s pauses between 1 MiB pieces", kBound, kMiB, 6, 3000}};
  struct Seen {
    bool kept = true;
    std::string answer;
  };
  std::vector<Seen> seen(std::size(cases));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    clients.emplace_back([&, i] {
      const Case& c = cases[i];
      const std::size_t size = c.first + c.piece * static_cast<std::size_t>(c.pieces);
      testsupport::RawConnection conn(port, testsupport::kLoadedMachineBoundMs);
      seen[i].kept = conn.send(head(size) + std::string(c.first, ' '));
      const std::string piece(c.piece, ' ');
      for (int p = 0; p < c.pieces && seen[i].kept; ++p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
        seen[i].kept = conn.send(piece);
      }
      // The whole body is out: now the client reads, as most clients do.
      seen[i].answer = conn.read_to_end();
    });
  for (auto& t : clients) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(seen[i].kept) << cases[i].name << ": cut while it was still sending\n" << server->output();
    const std::string& a = seen[i].answer;
    EXPECT_EQ(a.substr(0, a.find("\r\n")), "HTTP/1.1 413 Payload Too Large") << cases[i].name;
    const auto body = a.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << cases[i].name << ": " << a;
    EXPECT_NE(a.find("Content-Length: " + std::to_string(a.size() - body - 4) + "\r\n"), std::string::npos)
        << cases[i].name << ": the body is not whole: " << a;
    EXPECT_NE(a.find("Request body too large", body), std::string::npos) << cases[i].name << ": " << a;
  }
  EXPECT_EQ(cut_lines(), 0u) << server->output();
}

// A client that falls silent after a piece of its refused body is cut once the idle bound has passed
// since its last byte (its next bytes meet a reset), and the server logs it once, naming the cause.
TEST_F(LingerPace, ASilentClientIsCutAndTheCauseIsLogged) {
  testsupport::RawConnection conn(port, testsupport::kLoadedMachineBoundMs);
  ASSERT_TRUE(conn.send(head(kBound + 256 * kMiB) + std::string(kMiB, ' ')));
  EXPECT_EQ(conn.read_some(12).substr(0, 12), "HTTP/1.1 413");
  // Silent past the idle bound, within the total: then a byte the server no longer reads is answered with
  // a reset, so the second of two sends fails.
  // (Seven seconds more than the bound: room for a loaded machine's late timer.)
  std::this_thread::sleep_for(std::chrono::milliseconds(platform::http::kLingerIdleMs + 7000));
  bool alive = conn.send("x");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  alive = alive && conn.send("x");
  EXPECT_FALSE(alive) << "not cut after a silence past the idle bound";
  ASSERT_TRUE(testsupport::wait_until([&] { return cut_lines() > 0; })) << server->output();
  const std::string out = server->output();
  EXPECT_NE(out.find("Cut a lingering connection: the client sent nothing for " +
                     std::to_string(platform::http::kLingerIdleMs) + " ms"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"dropped_bytes\":" + std::to_string(kMiB)), std::string::npos) << out;
  EXPECT_EQ(cut_lines(), 1u) << out;
}

}  // namespace
}  // namespace linger_pace_e2e
