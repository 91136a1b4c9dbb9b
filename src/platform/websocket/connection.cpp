/*
 * Connects, accepts and forwards WebSocket connections, leaving framing and handshakes to the
 * transport functions. A client URL is parsed and turned into endpoints, then handed to the plain
 * or TLS connect; a listener opens its socket in the constructor, and each accept takes one socket
 * through the matching upgrade. Both paths yield an Impl, to which Connection forwards its calls.
 */
#include "platform/websocket/connection.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/http/url.hpp"
#include "platform/process/cloexec.hpp"
#include "platform/websocket/streams.hpp"

namespace platform::ws {

using namespace detail;

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

// The task runs on the Impl without owning it, so the Connection, or the one it was moved into,
// must outlive the task.
Task<Received> Connection::read() { return impl_->read(); }
Task<void> Connection::write(bool binary, std::string data) { return impl_->write(binary, std::move(data)); }
Task<void> Connection::close(std::uint16_t code) { return impl_->close(code); }
void Connection::abort() { impl_->abort(); }
bool Connection::closing() const { return impl_->closing; }
const HeaderList& Connection::handshake_headers() const { return impl_->handshake_headers; }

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
  Target target;
  auto address = asio::ip::make_address(parsed.host, ec);
  // An IP literal needs no lookup. For a name, the parse error left in ec is overwritten by the
  // resolver's result.
  if (!ec) {
    target.endpoints.emplace_back(address, parsed.port);
  } else {
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(parsed.host, std::to_string(parsed.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail("resolving " + parsed.host + " failed", ec);
    for (const auto& entry : results) target.endpoints.push_back(entry.endpoint());
  }
  target.host_name = parsed.host;
  target.authority = parsed.authority();
  target.path = parsed.target;
  co_return Connection(secure ? co_await connect_tls(std::move(target), std::move(headers), options)
                              : co_await connect_plain(std::move(target), std::move(headers), options));
}

// ---- listener ----

struct Listener::State {
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  Options options;
  explicit State(const asio::any_io_executor& ex) : acceptor(ex) {}
};

Listener::Listener(const std::string& host, int port, std::optional<Tls> tls, Options options)
    : state_(std::make_unique<State>(loop().get_executor())) {
  // The host must be an IP literal; a name such as "localhost" makes make_address throw.
  tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
  boost::system::error_code opened;
  cloexec::open(state_->acceptor, endpoint.protocol(), opened);
  if (opened) fail("opening the listening socket failed", opened);
  // Must precede bind, as it affects whether the address can be bound.
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->options = options;
  if (tls) {
    // A certificate or key that fails to load throws here, and unwinding state_ closes the socket
    // already listening.
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls->cert_file);
    state_->tls->use_private_key_file(tls->key_file, asio::ssl::context::pem);
  }
}

Listener::~Listener() = default;

// Asks the socket, so a listener built with port 0 reports the port the system picked.
int Listener::port() const { return state_->acceptor.local_endpoint().port(); }

void Listener::close() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

Task<Connection> Listener::accept() {
  boost::system::error_code ec;
  tcp::socket socket = co_await cloexec::accept(state_->acceptor, ec);
  if (ec) fail("accepting a connection failed", ec);
  if (!state_->tls) co_return Connection(co_await accept_plain(std::move(socket), state_->options));
  // The handshake borrows the context from state_, so the Listener must stay alive until this task
  // ends.
  co_return Connection(co_await accept_tls(std::move(socket), &*state_->tls, state_->options));
}

}  // namespace platform::ws
