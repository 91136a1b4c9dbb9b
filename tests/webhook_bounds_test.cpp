// Webhook bodies of the built `tarnwick gateway` under load from clients that never authenticate: 100
// connections to /webhook/feishu each announcing or streaming a 10 MiB body, and one that stops sending
// half-way. The gateway's resident memory (read from /proc) stays bounded, the connections past the shared
// byte budget are answered 503 at once, a body that stops coming is answered 408 within the header's time
// bound, and a Weixin callback whose query fails its signature or freshness check is refused before its
// body is read.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/digest.hpp"
#include "support/gateway_process.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"
#include "support/weixin_fake.hpp"

namespace {

using testsupport::GatewayProcess;
using testsupport::RawConnection;
using testsupport::TempDir;

// VmRSS of the process in bytes (0 when it cannot be read).
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return static_cast<std::size_t>(std::atoll(line.c_str() + 6)) * 1024;
  return 0;
}

constexpr std::size_t kBodyBytes = std::size_t{10} << 20;
// A Feishu account in webhook mode (its start reaches no network).
constexpr const char* kFeishuConfig =
    R"({"channels":{"feishu":{"appId":"cli_a","appSecret":"s","verifyToken":"v"}}})";
constexpr int kConnections = 100;

struct Outcome {
  bool cut_off = false;     // the gateway closed the connection before the client had sent its bytes
  std::string status_line;  // the answer's first line, empty when none came
};

// One client: the header, then up to `kBodyBytes - 1` body bytes as fast as the gateway takes them; it
// never sends the last byte (or chunk), then waits for an answer.
void flood_one(int port, bool chunked, Outcome& out) {
  RawConnection c(port, 90000);
  std::string head = "POST /webhook/feishu HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  head += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                  : "Content-Length: " + std::to_string(kBodyBytes) + "\r\n";
  head += "\r\n";
  if (!c.send(head)) return;
  const std::string piece(std::size_t{1} << 16, 'x');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  for (std::size_t sent = 0; sent + piece.size() < kBodyBytes; sent += piece.size()) {
    bool ok = chunked ? c.send(std::string(size_line) + piece + "\r\n") : c.send(piece);
    if (!ok) {
      out.cut_off = true;
      break;
    }
  }
  std::string answer = c.read_some(12);
  out.status_line = answer.substr(0, answer.find('\r'));
}

struct Flood {
  std::size_t baseline = 0, peak = 0;
  int refused_busy = 0, timed_out = 0, other = 0;
  std::chrono::milliseconds took{0};
};

Flood flood(const GatewayProcess& gw, bool chunked) {
  Flood f;
  f.baseline = resident_bytes(gw.pid());
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{f.baseline};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), resident_bytes(gw.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto began = std::chrono::steady_clock::now();
  std::vector<Outcome> outcomes(kConnections);
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i)
    clients.emplace_back([&, i] { flood_one(gw.port(), chunked, outcomes[static_cast<std::size_t>(i)]); });
  for (auto& t : clients) t.join();
  f.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  done = true;
  sampler.join();
  f.peak = peak;
  for (const auto& o : outcomes) {
    // A refusal may reach the client as a reset while it is still sending.
    if (o.status_line.starts_with("HTTP/1.1 503") || (o.cut_off && o.status_line.empty()))
      ++f.refused_busy;
    else if (o.status_line.starts_with("HTTP/1.1 408"))
      ++f.timed_out;
    else
      ++f.other;
  }
  return f;
}

TEST(WebhookBounds, HundredUnauthenticatedBodiesStayWithinTheSharedBudget) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << testsupport::kMemoryBoundsNeedThePlainBuild;
  TempDir home, cwd;
  // The route has an account: its bodies are read (a route without one refuses them unread).
  support::write_file(home.path() + "/.ostrane/products/tarnwick/tarnwick.json", kFeishuConfig);
  GatewayProcess gw(home.path(), cwd.path());
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  struct Case {
    const char* name;
    bool chunked;
  } cases[] = {{"announced length", false}, {"chunked", true}};
  for (const auto& c : cases) {
    Flood f = flood(gw, c.chunked);
    const double mib = 1024.0 * 1024.0;
    std::printf(
        "[%s] %d connections: rss baseline %.1f MiB, peak %.1f MiB (+%.1f MiB); %d refused (503), "
        "%d answered 408, %d otherwise, in %lld ms\n",
        c.name, kConnections, static_cast<double>(f.baseline) / mib, static_cast<double>(f.peak) / mib,
        static_cast<double>(f.peak - f.baseline) / mib, f.refused_busy, f.timed_out, f.other,
        static_cast<long long>(f.took.count()));
    EXPECT_LT(f.peak - f.baseline, std::size_t{64} << 20) << c.name;
    EXPECT_LT(f.peak, std::size_t{64} << 20) << c.name;
    // At most one 10 MiB body fits the budget at a time: the others are refused, and the ones admitted
    // are answered 408 once the header's time bound (30 s) has passed, not held for ever (past that bound
    // only by a hung run's margin).
    EXPECT_GE(f.refused_busy, kConnections - 2) << c.name;
    EXPECT_EQ(f.refused_busy + f.timed_out, kConnections) << c.name;
    EXPECT_LT(f.took, std::chrono::milliseconds(30000 + testsupport::kLoadedMachineBoundMs)) << c.name;
  }
  EXPECT_FALSE(gw.exited());
}

// A Weixin callback whose query is unsigned or stale is answered before its body: the client sends only
// the header (announcing a large body) and gets its 400 at once.
TEST(WebhookBounds, WeixinQueryChecksComeBeforeTheBody) {
  TempDir home, cwd;
  support::write_file(home.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                      R"({"channels":{"weixin":{"appId":"app","app_secret":"S","token":"tok",)"
                      R"("originalId":"gh_a","apiBaseUrl":"http://127.0.0.1:9"}}})");
  GatewayProcess gw(home.path(), cwd.path());
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  auto signature = [](const std::string& timestamp, const std::string& nonce) {
    std::vector<std::string> parts = {"tok", timestamp, nonce};
    std::sort(parts.begin(), parts.end());
    return platform::digest::hex(platform::digest::sha1(parts[0] + parts[1] + parts[2]));
  };
  const std::string stale = "978307200";
  struct Case {
    std::string query, answer;
  } cases[] = {
      {"?signature=0000&timestamp=" + std::to_string(::time(nullptr)) + "&nonce=a",
       "Weixin signature mismatch"},
      {"?signature=" + signature(stale, "b") + "&timestamp=" + stale + "&nonce=b",
       "Weixin callback timestamp outside the accepted window"},
  };
  for (const auto& c : cases) {
    // The body never comes: a gateway that read it before the query would answer only once its time bound
    // (30 s) has passed, and then 408, not the query's 400; the read waits past that bound.
    RawConnection conn(gw.port(), testsupport::kLoadedMachineBoundMs);
    ASSERT_TRUE(conn.send("POST /webhook/weixin" + c.query +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n<xml>"));
    std::string answer = conn.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
  }
}

// Slow clients of the webhooks, unauthenticated, hold their connections while a verified Weixin chat goes
// on: 100 that announce a body on /webhook/feishu and send a little of it, first with no Feishu account
// configured (refused before their bodies are read), then with one (they stream chunked bodies and stall:
// that route holds no more than its share of the webhook budget). Every signed Weixin callback in the
// meantime gets its answer.
TEST(WebhookBounds, AVerifiedWeixinChatIsAnsweredWhileSlowClientsHoldTheirConnections) {
  constexpr int kSlow = 100, kCallbacks = 40;
  struct Case {
    const char* name;
    bool feishu_configured;
  } cases[] = {{"no Feishu account", false}, {"a Feishu account", true}};
  for (const auto& c : cases) {
    TempDir home, cwd;
    std::string channels = testsupport::weixin_channels_member("http://127.0.0.1:9");
    if (c.feishu_configured) {
      // Both channels in one "channels" member.
      channels.pop_back();
      channels += R"(,"feishu":{"appId":"cli_a","appSecret":"s","verifyToken":"v"}})";
    }
    support::write_file(home.path() + "/.ostrane/products/tarnwick/tarnwick.json", "{" + channels + "}");
    GatewayProcess gw(home.path(), cwd.path());
    ASSERT_NE(gw.port(), 0) << gw.read_log();

    std::vector<std::unique_ptr<RawConnection>> slow;
    int refused_at_once = 0;
    for (int i = 0; i < kSlow; ++i) {
      auto conn = std::make_unique<RawConnection>(gw.port(), 200);
      // 1 MiB in chunks, then nothing more.
      std::string head =
          "POST /webhook/feishu HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
      const std::string piece(std::size_t{1} << 16, 'x');
      std::string body;
      for (int k = 0; k < 16; ++k) body += "10000\r\n" + piece + "\r\n";
      conn->send(head);
      conn->send(body);
      // What came back at once (a refusal), if anything.
      if (conn->read_some(12).starts_with("HTTP/1.1 ")) ++refused_at_once;
      slow.push_back(std::move(conn));
    }
    int answered = 0;
    for (int i = 0; i < kCallbacks; ++i) {
      RawConnection conn(gw.port(), 10000);
      const std::string xml = testsupport::weixin_text_xml(i + 1, "hello");
      const std::string query =
          testsupport::weixin_signed_query(std::to_string(::time(nullptr)), "n" + std::to_string(i));
      conn.send("POST /webhook/weixin" + query +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                std::to_string(xml.size()) + "\r\n\r\n" + xml);
      std::string answer = conn.read_to_end();
      if (answer.starts_with("HTTP/1.1 200") && answer.find("\r\nsuccess\r\n") != std::string::npos)
        ++answered;
    }
    std::printf("[%s] %d slow clients (%d refused at once): %d of %d Weixin callbacks answered\n", c.name,
                kSlow, refused_at_once, answered, kCallbacks);
    EXPECT_EQ(answered, kCallbacks) << c.name << gw.read_log().substr(0, 4000);
    if (!c.feishu_configured) EXPECT_EQ(refused_at_once, kSlow) << c.name;
    EXPECT_FALSE(gw.exited());
  }
}

}  // namespace
