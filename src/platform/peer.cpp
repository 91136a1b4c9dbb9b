/*
 * Finds which user owns the other end of a TCP connection by asking the kernel's socket table over
 * a netlink socket. Both ends are turned from text into binary addresses, one request is sent with
 * the ends seen from the peer's side, and the first matching reply supplies the uid. A failure at
 * parsing, sending or receiving gives nullopt, so callers cannot tell a missing socket from a
 * failed query.
 */
#include "platform/peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The address bytes stay in network order, as inet_pton writes them and the request expects them.
// IPv4 fills only words[0]; the rest stay zero.
struct Address {
  int family = 0;
  std::array<std::uint32_t, 4> words{};
};

std::optional<Address> parse_address(std::string text) {
  // Accepts the bracketed form too: "[::1]" becomes "::1".
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  Address out;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out.family = AF_INET;
    std::memcpy(out.words.data(), &v4, sizeof v4);
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // An IPv4 peer seen through a dual-stack socket is an IPv4 socket in the table.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      out.family = AF_INET;
      std::memcpy(out.words.data(), &v6.s6_addr[12], 4);
      return out;
    }
    out.family = AF_INET6;
    std::memcpy(out.words.data(), &v6, sizeof v6);
    return out;
  }
  return std::nullopt;
}

// Owns the netlink socket so that every early return closes it; copying is deleted because two
// owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

}  // namespace

std::optional<std::uint32_t> loopback_peer_uid(const SocketEnd& local, const SocketEnd& peer) {
  auto local_address = parse_address(local.address);
  auto peer_address = parse_address(peer.address);
  if (!local_address || !peer_address || local_address->family != peer_address->family) return std::nullopt;
  // Checked before the casts to 16 bits below, which would turn 65616 into 80.
  if (local.port <= 0 || local.port > 65535 || peer.port <= 0 || peer.port > 65535) return std::nullopt;

  Descriptor sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return std::nullopt;
  // Asks for a one-second limit on each receive, so that a reply that never comes does not block
  // the caller.
  timeval bound{1, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  // An exact lookup: the socket whose own end ("src") is the peer's and whose remote end ("dst") is ours.
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(peer_address->family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(static_cast<std::uint16_t>(peer.port));
  request.body.id.idiag_dport = htons(static_cast<std::uint16_t>(local.port));
  std::memcpy(request.body.id.idiag_src, peer_address->words.data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, local_address->words.data(), sizeof request.body.id.idiag_dst);
  // No cookie is known for the socket, so the lookup goes by addresses and ports alone.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(sock.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  ssize_t got;
  do {
    got = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  auto remaining = static_cast<std::uint32_t>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    // With no such socket the kernel answers with an error message, which ends here as nullopt.
    if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // A socket already closed on the peer's side (time-wait) no longer has an owner.
    if (message->idiag_state == 6 /* TCP_TIME_WAIT */) return std::nullopt;
    return message->idiag_uid;
  }
  return std::nullopt;
}

}  // namespace platform
