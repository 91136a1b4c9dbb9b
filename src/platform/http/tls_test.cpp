#include "platform/http/tls.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/http/client.hpp"
#include "support/run.hpp"
#include "support/tls_ca.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace platform::http {
namespace {

// One test, since the process's client context reads SSL_CERT_FILE once, when it is first made.
TEST(HttpTls, VerifiesPeerAndHostAgainstTheTrustStore) {
  testsupport::TempDir dir;
  testsupport::TlsCa ca(dir.path(), "test-ca");
  testsupport::TlsCa rogue(dir.path(), "rogue-ca");
  testsupport::TlsStatusServer good(ca.issue("localhost", "DNS:localhost"));
  testsupport::TlsStatusServer untrusted(rogue.issue("localhost", "DNS:localhost"));
  setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  tls::initialize();

  block_on([&]() -> Task<void> {
    Client client("https://localhost:" + std::to_string(good.port()));
    auto r = co_await client.get("/");
    EXPECT_EQ(r.status(), 200);
    std::string body = co_await r.text();
    EXPECT_NE(body.find("s_server"), std::string::npos) << body.substr(0, 200);

    // This server closes after each answer: every request is a new handshake, which resumes the session
    // the server gave before instead of a full one.
    std::size_t resumed = tls::resumed_handshakes();
    for (int i = 0; i < 3; ++i) {
      auto again = co_await client.get("/");
      EXPECT_EQ(again.status(), 200);
      (void)co_await again.text();
    }
    EXPECT_EQ(tls::resumed_handshakes(), resumed + 3);

    // The certificate names localhost only; an address is checked as an address.
    std::string failure;
    try {
      co_await fetch(Method::Get, "https://127.0.0.1:" + std::to_string(good.port()) + "/");
    } catch (const ClientError& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find("TLS handshake with 127.0.0.1:"), std::string::npos) << failure;
    EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;

    // A pinned address: the server name and the name verified stay the URL's.
    ClientOptions pinned;
    pinned.connect_addresses = {"127.0.0.1"};
    auto via_address =
        co_await Client("https://localhost:" + std::to_string(good.port()), {}, pinned).get("/");
    EXPECT_EQ(via_address.status(), 200);
    (void)co_await via_address.text();
    failure.clear();
    try {
      co_await Client("https://other.invalid:" + std::to_string(good.port()), {}, pinned).get("/");
    } catch (const ClientError& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;

    failure.clear();
    try {
      co_await fetch(Method::Get, "https://localhost:" + std::to_string(untrusted.port()) + "/");
    } catch (const ClientError& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
  }());
}

}  // namespace
}  // namespace platform::http
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
