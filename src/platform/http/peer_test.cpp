/*
 * Checks loopback_peer_owner against real loopback connections opened by the test process itself,
 * whose owner is therefore known. Connection builds a listener, a client and the accepted socket,
 * and end_of reads both ends from the accepted one, as a server would see them. The tests cover a
 * found owner, a port with no socket, a query that cannot open its own socket, and input refused
 * before any query.
 */
#include "platform/http/peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Closes its descriptor when the test ends; -1 marks one that was never opened and is skipped.
struct Socket {
  int fd;
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads one end of a connected socket as numeric text and a host-order port, the form SocketEnd
// takes. With `peer` true it is the remote end, otherwise the socket's own.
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
  // accepted starts at -1 and gets a descriptor only once the connection stands, so a failed setup
  // leaves nothing to close there.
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
    // The port is left zero, so bind picks a free one, and getsockname writes it back into `a` for
    // connect to use. The order matters: connect can finish before accept is called, in this one
    // thread, because the listening socket's backlog completes the handshake.
    ok = ::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(listener.fd, 1) == 0 &&
         ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 &&
         ::connect(client.fd, reinterpret_cast<sockaddr*>(&a), n) == 0;
    if (ok) accepted.fd = ::accept(listener.fd, nullptr, nullptr);
  }
  bool ok = false;
};

TEST(LoopbackPeerOwner, FindsTheOwnerOfTheConnectingSocket) {
  for (int family : {AF_INET, AF_INET6}) {
    Connection c(family);
    // A host without IPv6 loopback skips that round, while a failed IPv4 setup fails the test.
    if (!c.ok) {
      EXPECT_EQ(family, AF_INET6) << "IPv4 loopback must work";
      continue;
    }
    auto local = end_of(c.accepted.fd, false), peer = end_of(c.accepted.fd, true);
    const auto owner = platform::loopback_peer_owner(local, peer);
    // The client socket was made by this process, so its owner is the process's effective user.
    EXPECT_EQ(owner.uid, ::geteuid()) << local.address << ": " << owner.why;
    EXPECT_EQ(owner.why, "");
    // A peer port that no socket has: none, and said so.
    platform::SocketEnd gone{peer.address, peer.port == 65535 ? 1 : peer.port + 1};
    // The listener holds local.port, so a made-up peer there could name a socket that does exist.
    // With peer 50000 and local 50001, the first choice 50001 collides and 2 is taken; 3 stands in
    // when the real peer port is 2.
    if (gone.port == local.port) gone.port = peer.port == 2 ? 3 : 2;
    const auto none = platform::loopback_peer_owner(local, gone);
    EXPECT_EQ(none.uid, std::nullopt);
    EXPECT_EQ(none.why, "no socket of this host is the peer's end (it is on another host, or has gone)");
  }
}

// At an open-file limit that leaves no descriptor for the query, the owner of the user's own connection
// is not read, and the reason says the query's socket could not be made (run in a child, whose limit is
// lowered to its lowest free descriptor).
TEST(LoopbackPeerOwner, SaysWhyWhenTheTableCannotBeAsked) {
  Connection c(AF_INET);
  ASSERT_TRUE(c.ok);
  const auto local = end_of(c.accepted.fd, false), peer = end_of(c.accepted.fd, true);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The lowered limit stays in the child, so the parent can go on opening files for later tests.
  const pid_t child = ::fork();
  if (child == 0) {
    // open returns the lowest free number, so every descriptor below it is in use.
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ::close(lowest_free);
    // The limit is one above the highest number allowed: if 7 is the lowest free, a limit of 7
    // permits 0 to 6, all taken, and the next socket call fails with EMFILE.
    const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    // _exit leaves without running the exit handlers and buffered output inherited from the
    // parent. Codes 2 and 3 tell a failed setup from a failed write.
    if (lowest_free < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    const auto owner = platform::loopback_peer_owner(local, peer);
    // A uid that was read after all would put "uid ..." at the front, so the single comparison at
    // the end also proves that none was.
    const std::string said = (owner.uid ? "uid " + std::to_string(*owner.uid) : std::string()) + owner.why;
    for (std::size_t at = 0; at < said.size();) {
      const ssize_t n = ::write(report[1], said.data() + at, said.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(3);
      // write may take only part of the text, so the loop goes on from where it stopped.
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file arrives only when no write end is open, which is why the parent closed its own
    // copy before reading.
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, so the child cannot be stuck on a full pipe while the
  // parent waits for it.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "socket: " + std::string(std::strerror(EMFILE)));
}

// The rows are a name instead of a numeric address, two ends of different families, and a port of
// zero. Only the presence of a reason is checked, not its wording.
TEST(LoopbackPeerOwner, RefusesWhatIsNoAddressPair) {
  for (const auto& [local, peer] : std::vector<std::pair<platform::SocketEnd, platform::SocketEnd>>{
           {{"localhost", 80}, {"127.0.0.1", 5000}},
           {{"127.0.0.1", 80}, {"::1", 5000}},
           {{"127.0.0.1", 0}, {"127.0.0.1", 5000}}}) {
    const auto owner = platform::loopback_peer_owner(local, peer);
    EXPECT_EQ(owner.uid, std::nullopt) << local.address << " " << peer.address;
    EXPECT_NE(owner.why, "");
  }
}

}  // namespace
