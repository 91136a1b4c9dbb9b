#pragma once
// Sockets on descriptors created close-on-exec, for the platform's own units. Asio creates its sockets
// with socket(2) and accept(2) without SOCK_CLOEXEC, so every child the process starts would inherit them:
// a task server or a backgrounded shell call holding the daemon's listening socket keeps its port taken
// after the daemon is gone, and holding a connection keeps its client waiting. These create each
// descriptor with the flag set in the same call, so no child started by another thread in between gets it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <vector>

#include "platform/loop/async.hpp"

namespace platform::cloexec {

// Opens the acceptor or socket for `protocol` on a new close-on-exec descriptor (a failure in `ec`).
void open(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol,
          boost::system::error_code& ec);
void open(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
          boost::system::error_code& ec);
// The acceptor's next connection on a close-on-exec descriptor (accept4), awaited as async_accept is; a
// failure (operation_aborted once the acceptor is closed) in `ec` and a closed socket.
Task<boost::asio::ip::tcp::socket> accept(boost::asio::ip::tcp::acceptor& acceptor,
                                          boost::system::error_code& ec);

// Connects the stream to the first of `endpoints` that answers, each tried on a new close-on-exec socket
// within the stream's deadline, as the stream's own range connect does; the last failure in `ec`.
Task<void> connect(boost::beast::tcp_stream& stream,
                   const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                   boost::system::error_code& ec);

}  // namespace platform::cloexec
