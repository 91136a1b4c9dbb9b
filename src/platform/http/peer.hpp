#pragma once
// Which local user owns the other end of a loopback TCP connection. The kernel's socket table is asked over
// NETLINK_SOCK_DIAG (inet_diag) for the socket whose own address pair is the peer's, which an unprivileged
// process may do; the answer carries the socket's owner.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// One end of a TCP connection: a numeric IPv4 or IPv6 address and a port.
struct SocketEnd {
  std::string address;
  int port = 0;
};

// The user id owning the TCP socket that is bound to `peer` and connected to `local` (as seen from the
// `local` side of an accepted connection), else why it could not be read: no such socket is in the table
// (the peer is on another host or has gone), the table could not be asked (the system's words, such as
// "socket: Too many open files" at the open-file limit), or an address is not numeric.
struct PeerOwner {
  std::optional<std::uint32_t> uid;
  std::string why;  // empty when `uid` is there
};
PeerOwner loopback_peer_owner(const SocketEnd& local, const SocketEnd& peer);

}  // namespace platform
