/*
 * Tests the uid lookup against real loopback connections, over IPv4 and IPv6, and against address
 * pairs it must refuse. A connection object sets up both ends on a port the kernel picks, and a
 * helper reads each end back as text and port, the form the lookup takes. Since this process opens
 * both sockets, the expected owner is its own effective user.
 */
#include "platform/peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Socket {
  int fd;
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

platform::SocketEnd end_of(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (peer)
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n);
  else
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return {text, port};
}

// A loopback connection: the listening side's accepted socket and the connecting client.
struct Connection {
  Socket listener, client, accepted{-1};
  explicit Connection(int family)
      : listener(::socket(family, SOCK_STREAM, 0)), client(::socket(family, SOCK_STREAM, 0)) {
    sockaddr_storage a{};
    socklen_t n;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      n = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      n = sizeof *v6;
    }
    // The address is bound with port 0, so getsockname must run before connect to put the chosen
    // port into `a`. The connect completes against the listen queue, which lets one thread connect
    // first and accept afterwards.
    ok = ::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(listener.fd, 1) == 0 &&
         ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 &&
         ::connect(client.fd, reinterpret_cast<sockaddr*>(&a), n) == 0;
    if (ok) accepted.fd = ::accept(listener.fd, nullptr, nullptr);
  }
  bool ok = false;
};

TEST(LoopbackPeerUid, FindsTheOwnerOfTheConnectingSocket) {
  for (int family : {AF_INET, AF_INET6}) {
    Connection c(family);
    if (!c.ok) {
      EXPECT_EQ(family, AF_INET6) << "IPv4 loopback must work";
      continue;
    }
    auto local = end_of(c.accepted.fd, false), peer = end_of(c.accepted.fd, true);
    EXPECT_EQ(platform::loopback_peer_uid(local, peer), ::geteuid()) << local.address;
    // A peer port that no socket has: none.
    platform::SocketEnd gone{peer.address, peer.port == 65535 ? 1 : peer.port + 1};
    // The listener has local.port, so that number cannot serve as an unused one: with peer 40000
    // and local 40001, 40001 gives way to 2.
    if (gone.port == local.port) gone.port = peer.port == 2 ? 3 : 2;
    EXPECT_EQ(platform::loopback_peer_uid(local, gone), std::nullopt);
  }
}

TEST(LoopbackPeerUid, RefusesWhatIsNoAddressPair) {
  // Names are not resolved, so "localhost" is no address; the next two fail on mixed families and
  // on port 0.
  EXPECT_EQ(platform::loopback_peer_uid({"localhost", 80}, {"127.0.0.1", 5000}), std::nullopt);
  EXPECT_EQ(platform::loopback_peer_uid({"127.0.0.1", 80}, {"::1", 5000}), std::nullopt);
  EXPECT_EQ(platform::loopback_peer_uid({"127.0.0.1", 0}, {"127.0.0.1", 5000}), std::nullopt);
}

}  // namespace
