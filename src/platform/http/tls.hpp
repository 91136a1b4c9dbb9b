#pragma once
// The process's shared TLS client context: peer verification against the system trust store (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR are honoured), host-name checks and SNI per connection.

#include <cstddef>
#include <string>

struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace platform::tls {

// The start-up check of the TLS library: raises PlatformError("unsupported OpenSSL version ...") for a
// library before 1.1.1. Cheap: the client context (whose trust store takes most of a short command's time to
// load) is built on first use instead.
void initialize();

// The shared client context, created on first use; raises PlatformError("failed to initialize SSL client
// context") when it cannot be created.
boost::asio::ssl::context& client_context();

// The name a client connection asks for and checks the peer's certificate against, before its handshake: an
// IP address literal is matched as an address (and sent without SNI), any other host as a DNS name (and sent
// as SNI).
void expect_peer(ssl_st* ssl, const std::string& host);
// Session resumption for a client connection before its handshake: offers the session the server last gave
// for `key` (an origin), and keeps the sessions this connection receives for that key.
void resume(ssl_st* ssl, const std::string& key);
// Records a finished client handshake; `resumed_handshakes` counts those that resumed a session.
void handshake_done(ssl_st* ssl);
std::size_t resumed_handshakes();

}  // namespace platform::tls
