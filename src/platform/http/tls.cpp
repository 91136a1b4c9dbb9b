#include "platform/http/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <map>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace platform::tls {

namespace ssl = boost::asio::ssl;

namespace {

// The last session per origin, freed at exit. Everything runs on the event loop, so no lock.
struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;
std::map<std::string, Session>& sessions() {
  static std::map<std::string, Session> map;
  return map;
}

int key_index() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL hands over a new session of a connection; we keep it (returning 1 takes the reference).
int store_session(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<Session*>(SSL_get_ex_data(ssl, key_index()));
  if (!slot) return 0;
  slot->reset(session);
  return 1;
}

}  // namespace

void expect_peer(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
}

void resume(SSL* ssl, const std::string& key) {
  auto& slot = sessions()[key];
  if (slot) SSL_set_session(ssl, slot.get());
  SSL_set_ex_data(ssl, key_index(), &slot);
}

static std::size_t resumed = 0;

void handshake_done(SSL* ssl) {
  if (SSL_session_reused(ssl)) ++resumed;
}

std::size_t resumed_handshakes() { return resumed; }

static std::unique_ptr<ssl::context> make_client_context() {
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_compression);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) return nullptr;
    // The default verify paths read SSL_CERT_FILE / SSL_CERT_DIR when set, else the system store.
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    // Client-side session cache kept by us per origin (see resume), not by OpenSSL's internal store.
    SSL_CTX_set_session_cache_mode(ctx->native_handle(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx->native_handle(), &store_session);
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
