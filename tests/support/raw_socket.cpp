#include "support/raw_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/interrupted.hpp"

namespace testsupport {

namespace {

// Whether a loopback listener could take `port` now (0: whatever port the system gives); the port taken.
int bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int taken = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    taken = ntohs(address.sin_port);
  ::close(fd);
  return taken;
}

// The lowest port the system hands out on its own (to a bind to port 0 and to the local end of every
// outgoing connection), from /proc/sys/net/ipv4/ip_local_port_range; 0 when it cannot be read.
int lowest_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 0;
}

}  // namespace

bool connect_interruptible(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  // An interrupted connect goes on without the caller: its end is seen as the socket becoming writable.
  pollfd p{fd, POLLOUT, 0};
  if (poll_within(&p, 1, -1) <= 0) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// The port is chosen below the system's own range: a port of that range that is free now may be given to
// any other test's connection before the command the port is for binds it (seen as "already in use" when
// suites run side by side). Below it only another caller of this function could take the same port, and
// each process starts at a place of its own.
int free_port() {
  constexpr int kLowest = 10000;
  const int end = lowest_ephemeral_port();
  if (end - kLowest < 1000) return bindable(0);
  const int span = end - kLowest;
  static std::atomic<long> next{static_cast<long>(::getpid()) * 7919L};
  for (int tries = 0; tries < span; ++tries) {
    const int port = kLowest + static_cast<int>(next.fetch_add(1) % span);
    if (bindable(port) == port) return port;
  }
  return bindable(0);
}

RawConnection::RawConnection(int port, std::int64_t timeout_ms) : timeout_ms_(timeout_ms) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connect_interruptible(fd_, addr)) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConnection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool RawConnection::send(std::string_view bytes) { return RawServer::write_all(fd_, bytes); }

static bool wait_readable(int fd, std::int64_t timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll_within(&p, 1, timeout_ms) > 0;
}

std::string RawConnection::read_some(std::size_t count) {
  std::string out;
  char buf[65536];
  while (out.size() < count) {
    if (!wait_readable(fd_, timeout_ms_)) break;
    const ssize_t n = again_on_eintr([&] { return ::recv(fd_, buf, sizeof buf, 0); });
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawConnection::read_to_end() { return read_some(std::string::npos); }

bool RawConnection::closed_by_peer() {
  char buf[65536];
  for (;;) {
    if (!wait_readable(fd_, timeout_ms_)) return false;
    const ssize_t n = again_on_eintr([&] { return ::recv(fd_, buf, sizeof buf, 0); });
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

bool RawServer::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

RawServer::RawServer(Answer answer) : answer_(std::move(answer)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("raw server: listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      if (!wait_readable(listen_fd_, 50)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && wait_readable(fd, 5000)) {
        const ssize_t n = again_on_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      answer_(head, fd);
      ::close(fd);
    }
  });
}

bool RawServer::read_request(int fd, std::string& pending, std::int64_t timeout_ms) {
  char buf[65536];
  for (;;) {
    auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending.substr(0, end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = head.find("\r\ncontent-length:");
      std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
      if (pending.size() >= end + 4 + length) {
        pending.erase(0, end + 4 + length);
        return true;
      }
    }
    if (!wait_readable(fd, timeout_ms)) return false;
    const ssize_t n = again_on_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

RawServer::~RawServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

RawServer::Answer kept_alive_500_answer(std::atomic<int>& requests, std::atomic<int>& refused) {
  return [&requests, &refused](const std::string& first, int fd) {
    std::string pending = first;
    for (int on_connection = 0; RawServer::read_request(fd, pending); ++on_connection) {
      ++requests;
      if (on_connection > 0) {
        ++refused;
        RawServer::write_all(
            fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 5\r\n\r\nreuse");
        return;
      }
      const std::string body = R"({"error":{"message":"busy"}})";
      RawServer::write_all(fd,
                           "HTTP/1.1 500 Internal Server Error\r\nConnection: keep-alive\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  };
}

}  // namespace testsupport
