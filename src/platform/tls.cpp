#include "platform/tls.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "platform/error.hpp"

namespace platform::tls {

namespace ssl = boost::asio::ssl;

static std::unique_ptr<ssl::context> make_client_context() {
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_compression);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) return nullptr;
    // The default verify paths read SSL_CERT_FILE / SSL_CERT_DIR when set, else the system store.
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (...) {
    return nullptr;
  }
}

static std::unique_ptr<ssl::context>& shared() {
  static std::unique_ptr<ssl::context> ctx;
  return ctx;
}

void initialize() { (void)client_context(); }

ssl::context& client_context() {
  auto& ctx = shared();
  if (!ctx) {
    ctx = make_client_context();
    if (!ctx) throw PlatformError("failed to initialize SSL client context");
  }
  return *ctx;
}

}  // namespace platform::tls
