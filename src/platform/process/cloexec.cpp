#include "platform/process/cloexec.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace platform::cloexec {

namespace {

int stream_socket(const tcp& protocol, error_code& ec) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) ec = error_code(errno, boost::system::system_category());
  return fd;
}

template <typename Socket>
void open_on_new_descriptor(Socket& socket, const tcp& protocol, error_code& ec) {
  ec = {};
  int fd = stream_socket(protocol, ec);
  if (fd < 0) return;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace

void open(tcp::acceptor& acceptor, const tcp& protocol, error_code& ec) {
  open_on_new_descriptor(acceptor, protocol, ec);
}

void open(tcp::socket& socket, const tcp& protocol, error_code& ec) {
  open_on_new_descriptor(socket, protocol, ec);
}

Task<tcp::socket> accept(tcp::acceptor& acceptor, error_code& ec) {
  tcp::socket socket(acceptor.get_executor());
  for (;;) {
    ec = {};
    if (!acceptor.is_open()) {
      ec = asio::error::operation_aborted;
      co_return socket;
    }
    // The acceptor is non-blocking, so an accept after a wake that another caller served finds nothing
    // (EAGAIN) and waits again.
    if (!acceptor.non_blocking()) {
      acceptor.non_blocking(true, ec);
      if (ec) co_return socket;
    }
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      auto local = acceptor.local_endpoint(ec);
      if (!ec) socket.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return socket;
    }
    int error = errno;
    if (error == EINTR || error == ECONNABORTED) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      ec = error_code(error, boost::system::system_category());
      co_return socket;
    }
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return socket;
  }
}

Task<void> connect(boost::beast::tcp_stream& stream, const std::vector<tcp::endpoint>& endpoints,
                   error_code& ec) {
  ec = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    error_code ignored;
    stream.socket().close(ignored);
    open(stream.socket(), endpoint.protocol(), ec);
    if (ec) continue;
    co_await stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return;
    // A deadline that passed ends the whole attempt, as it ends a range connect.
    if (ec == boost::beast::error::timeout) co_return;
  }
}

}  // namespace platform::cloexec
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
