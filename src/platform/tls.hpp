#pragma once
// The process's shared TLS client context: peer verification against the system trust store (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR are honoured), host-name checks and SNI per connection.

namespace boost::asio::ssl {
class context;
}

namespace platform::tls {

// Makes the shared client context ready; raises PlatformError("failed to initialize SSL client context")
// when it cannot be created. Start-up calls it once; later calls do nothing.
void initialize();

// The shared client context, created on first use (raising as `initialize` does).
boost::asio::ssl::context& client_context();

}  // namespace platform::tls
