#include "platform/tls.hpp"

#include <openssl/crypto.h>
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

void initialize() {
  // The library is linked, so it is always there; what can still differ is the version found at run time.
  unsigned long v = ::OpenSSL_version_num();
  if (v < 0x10101000UL) {
    throw PlatformError("unsupported OpenSSL version " + std::to_string((v >> 28) & 0xF) + "." +
                        std::to_string((v >> 20) & 0xFF) + "." + std::to_string((v >> 12) & 0xFF));
  }
  (void)client_context();
}

ssl::context& client_context() {
  auto& ctx = shared();
  if (!ctx) {
    ctx = make_client_context();
    if (!ctx) throw PlatformError("failed to initialize SSL client context");
  }
  return *ctx;
}

}  // namespace platform::tls
