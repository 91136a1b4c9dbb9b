#pragma once
// What the targets of the clients' reading share: a peer on this machine's loopback that speaks raw bytes,
// as a hostile server (or client) would. It listens once per process; each input is one connection, served
// on a thread of its own while the event loop runs the reader under test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "platform/digest.hpp"

namespace fuzz {

// Sets a 5 s bound on every receive of the socket.
inline void bound_reads(int fd) {
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline void send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the other side gave up and closed
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until the request head ("\r\n\r\n") has come, the peer closes or a read times out.
inline std::string read_head(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

// Reads and drops what comes until the other side closes (or a read times out), then closes.
inline void drain_and_close(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

// A listening socket on 127.0.0.1 and a port of the system's choosing.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd_ >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(::listen(fd_, 16) == 0);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  // The next connection, its receives bounded.
  int accept() const {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    bound_reads(fd);
    return fd;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A connection to 127.0.0.1:port, its receives bounded.
inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  bound_reads(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  return fd;
}

// The upgrade answer to a WebSocket request head (RFC 6455 4.2.2).
inline std::string upgrade_answer(const std::string& head) {
  std::string key;
  for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    std::string line = head.substr(at, head.find("\r\n", at) - at);
    std::string lower = line;
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.starts_with("sec-websocket-key:")) key = line.substr(line.find(':') + 1);
  }
  while (!key.empty() && key.front() == ' ') key.erase(0, 1);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Accept: " +
         platform::digest::base64_encode(
             platform::digest::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")) +
         "\r\n\r\n";
}

}  // namespace fuzz
