/*
 * Opens WebSocket connections as a client and accepts them as a server, over plain TCP or TLS, in
 * Asio coroutines. Connection::connect and Listener::accept run every handshake first and only
 * then wrap the finished stream in a StreamImpl for its transport, so a Connection is open from
 * the start and its methods forward to one interface. Error codes from the awaited operations turn
 * into WebSocketError through `fail`. The `closing` flag ties reading to shutting down: once a
 * read has failed, closing skips the closing handshake and just drops the socket.
 */
#include "platform/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>

#include "platform/tls.hpp"
#include "platform/url.hpp"

namespace platform::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

[[noreturn]] void fail(const std::string& what, const boost::system::error_code& ec) {
  throw WebSocketError(what + ": " + ec.message());
}

// Works for requests and responses alike. The strings are copied because the message lives only in
// the handshake coroutine's frame; a repeated header stays repeated, in the order received.
template <class Fields>
HeaderList headers_of(const Fields& fields) {
  HeaderList out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace

struct Connection::Impl {
  virtual ~Impl() = default;
  virtual Task<Received> read() = 0;
  virtual Task<void> write(bool binary, std::string data) = 0;
  virtual Task<void> close(std::uint16_t code) = 0;
  virtual void abort() = 0;
  // Set once a read has failed or a close or abort has begun; it is never reset.
  bool closing = false;
  HeaderList handshake_headers;
};

namespace {

template <class Stream>
struct StreamImpl final : Connection::Impl {
  explicit StreamImpl(std::unique_ptr<websocket::stream<Stream>> s) : ws(std::move(s)) {}
  std::unique_ptr<websocket::stream<Stream>> ws;

  Task<Received> read() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    // Completes with one whole message, however many frames carried it, so a fresh buffer per call
    // loses nothing between messages.
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Set before throwing, so that a later close() does not attempt a closing handshake on a
      // stream that has already failed.
      closing = true;
      if (ec == websocket::error::closed) throw WebSocketError("the peer closed the connection");
      fail("reading a WebSocket message failed", ec);
    }
    co_return Received{ws->got_binary(), beast::buffers_to_string(buffer.data())};
  }

  // `data` is taken by value: the coroutine frame then owns the bytes until the write completes.
  // Beast allows one write at a time on a stream, so await each before starting the next.
  Task<void> write(bool binary, std::string data) override {
    ws->binary(binary);
    boost::system::error_code ec;
    co_await ws->async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail("sending a WebSocket message failed", ec);
  }

  Task<void> close(std::uint16_t code) override {
    if (!closing && ws->is_open()) {
      // Set before suspending, so a second close() arriving during the handshake goes straight to
      // abort(). The handshake's error is dropped, since the socket is closed next in either case.
      closing = true;
      boost::system::error_code ec;
      co_await ws->async_close(websocket::close_reason(code), asio::redirect_error(asio::use_awaitable, ec));
    }
    abort();
  }

  void abort() override {
    closing = true;
    boost::system::error_code ignored;
    // Closes the TCP socket beneath any TLS layer without a farewell; operations still pending on
    // it complete with an error. Repeating it is harmless, as the error is ignored.
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }
};

void set_options(auto& ws, const Options& options, beast::role_type role) {
  // A message beyond this size makes the read fail instead of growing the buffer further.
  ws.read_message_max(options.max_message_bytes);
  auto timeouts = websocket::stream_base::timeout::suggested(role);
  ws.set_option(timeouts);
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

// The returned task refers to the Impl by plain pointer, so the Connection must outlive it.
Task<Received> Connection::read() { return impl_->read(); }
Task<void> Connection::write(bool binary, std::string data) { return impl_->write(binary, std::move(data)); }
Task<void> Connection::close(std::uint16_t code) { return impl_->close(code); }
void Connection::abort() { impl_->abort(); }
bool Connection::closing() const { return impl_->closing; }
const HeaderList& Connection::handshake_headers() const { return impl_->handshake_headers; }

// The parameters are values because the coroutine suspends and may outlast the caller's arguments.
Task<Connection> Connection::connect(std::string url, HeaderList headers, Options options) {
  bool secure;
  if (url.starts_with("ws://"))
    secure = false;
  else if (url.starts_with("wss://"))
    secure = true;
  else
    throw WebSocketError("not a ws:// or wss:// URL");
  Url parsed;
  try {
    parsed = parse_url((secure ? "https" : "http") + url.substr(url.find(':')));
  } catch (const UrlError&) {
    throw WebSocketError("malformed WebSocket URL");
  }
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // An address literal needs no lookup. For a name, `ec` is set here and then overwritten by the
  // resolver's result.
  auto address = asio::ip::make_address(parsed.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, parsed.port);
  } else {
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(parsed.host, std::to_string(parsed.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail("resolving " + parsed.host + " failed", ec);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // Holds its own copy of the headers because the stream stores the decorator. `set` replaces a
  // field of the same name: given X: 1 and then X: 2, only X: 2 is sent.
  auto decorate = [headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  };
  std::string host = parsed.authority();
  auto deadline = std::chrono::milliseconds(options.handshake_timeout_ms);
  websocket::response_type response;
  if (!secure) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ex);
    // One deadline, armed once, spans both the TCP connect and the upgrade; name resolution is
    // already over by now.
    beast::get_lowest_layer(*ws).expires_after(deadline);
    co_await beast::get_lowest_layer(*ws).async_connect(endpoints,
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail("connecting to " + host + " failed", ec);
    ws->set_option(websocket::stream_base::decorator(decorate));
    co_await ws->async_handshake(response, host, parsed.target,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail("the WebSocket handshake with " + host + " failed", ec);
    // Without this the handshake deadline would stay armed and fail later reads and writes on a
    // healthy connection.
    beast::get_lowest_layer(*ws).expires_never();
    set_options(*ws, options, beast::role_type::client);
    auto impl = std::make_shared<StreamImpl<beast::tcp_stream>>(std::move(ws));
    impl->handshake_headers = headers_of(response);
    co_return Connection(impl);
  }
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  auto ws = std::make_unique<websocket::stream<Tls>>(ex, tls::client_context());
  // The handle belongs to this connection alone, so the settings below leave the shared context
  // untouched. They must come before the TLS handshake, which uses them.
  SSL* ssl = ws->next_layer().native_handle();
  boost::system::error_code ip_ec;
  asio::ip::make_address(parsed.host, ip_ec);
  if (!ip_ec) {
    // For an address the certificate must list that IP; no SNI is sent, as it carries only DNS
    // names.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), parsed.host.c_str());
  } else {
    // SNI lets the server choose its certificate, while SSL_set1_host makes verification compare
    // the name; the chain check alone would accept a certificate issued for another host.
    SSL_set_tlsext_host_name(ssl, parsed.host.c_str());
    SSL_set1_host(ssl, parsed.host.c_str());
  }
  // Here the single deadline covers the TCP connect, the TLS handshake and the upgrade together.
  beast::get_lowest_layer(*ws).expires_after(deadline);
  co_await beast::get_lowest_layer(*ws).async_connect(endpoints,
                                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("connecting to " + host + " failed", ec);
  co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("the TLS handshake with " + host + " failed", ec);
  ws->set_option(websocket::stream_base::decorator(decorate));
  co_await ws->async_handshake(response, host, parsed.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("the WebSocket handshake with " + host + " failed", ec);
  beast::get_lowest_layer(*ws).expires_never();
  set_options(*ws, options, beast::role_type::client);
  auto impl = std::make_shared<StreamImpl<Tls>>(std::move(ws));
  impl->handshake_headers = headers_of(response);
  co_return Connection(impl);
}

// ---- listener ----

struct Listener::State {
  tcp::acceptor acceptor;
  // Empty for a plain listener; accept() picks the transport by it.
  std::optional<asio::ssl::context> tls;
  Options options;
  explicit State(asio::any_io_executor ex) : acceptor(ex) {}
};

Listener::Listener(std::string host, int port, std::optional<Tls> tls, Options options)
    : state_(std::make_unique<State>(loop().get_executor())) {
  tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
  state_->acceptor.open(endpoint.protocol());
  // Has to precede bind to take effect; it allows rebinding the port while old connections linger
  // in TIME_WAIT.
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->options = options;
  if (tls) {
    // Loaded here so that an unreadable file, or a key that does not match the certificate, throws
    // at construction and not at the first client.
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls->cert_file);
    state_->tls->use_private_key_file(tls->key_file, asio::ssl::context::pem);
  }
}

Listener::~Listener() = default;

int Listener::port() const { return state_->acceptor.local_endpoint().port(); }

void Listener::close() {
  boost::system::error_code ignored;
  // A pending accept() ends with WebSocketError, because its wait is cancelled.
  state_->acceptor.close(ignored);
}

// Takes one client through all its handshakes before returning. If one of those fails, the
// exception concerns that client only: the acceptor stays open for another call.
Task<Connection> Listener::accept() {
  boost::system::error_code ec;
  tcp::socket socket = co_await state_->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("accepting a connection failed", ec);
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  if (!state_->tls) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(socket));
    // The upgrade request is read separately, then handed to async_accept, so that its headers can
    // be kept for handshake_headers().
    co_await beast::http::async_read(ws->next_layer(), buffer, request,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail("reading the upgrade request failed", ec);
    co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail("accepting the WebSocket upgrade failed", ec);
    set_options(*ws, state_->options, beast::role_type::server);
    auto impl = std::make_shared<StreamImpl<beast::tcp_stream>>(std::move(ws));
    impl->handshake_headers = headers_of(request);
    co_return Connection(impl);
  }
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto ws = std::make_unique<websocket::stream<TlsStream>>(std::move(socket), *state_->tls);
  // TLS must be up before the upgrade request is read, since that request arrives encrypted.
  co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("the TLS handshake failed", ec);
  co_await beast::http::async_read(ws->next_layer(), buffer, request,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("reading the upgrade request failed", ec);
  co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("accepting the WebSocket upgrade failed", ec);
  set_options(*ws, state_->options, beast::role_type::server);
  auto impl = std::make_shared<StreamImpl<TlsStream>>(std::move(ws));
  impl->handshake_headers = headers_of(request);
  co_return Connection(impl);
}

}  // namespace platform::ws
