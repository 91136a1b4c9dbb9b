/*
 * Finds the user id behind the far end of a TCP connection with one netlink question and one
 * received answer. Both ends are first parsed to binary and checked, so bad input returns before a
 * socket is opened. The request then names the peer's end as source and the local end as
 * destination, and the reply is walked message by message until one settles the result. Failures
 * come back as a PeerOwner without a uid and with a reason, made by unread or failed.
 */
#include "platform/http/peer.hpp"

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

// A parsed address in network byte order, laid out as inet_diag expects it. IPv4 fills only
// words[0]; the other words stay zero, so the whole array can be copied into the request for
// either family.
struct Address {
  int family = 0;
  std::array<std::uint32_t, 4> words{};
};

std::optional<Address> parse_address(std::string text) {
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

// Owns the netlink socket, so that each early return closes it. Copying is deleted because two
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

// The header and the body must lie back to back, as they go out in one datagram whose length field
// is the size of this struct.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

PeerOwner unread(std::string why) { return {std::nullopt, std::move(why)}; }

// The system's words for the failed call `call` (errno).
PeerOwner failed(const char* call) { return unread(std::string(call) + ": " + std::strerror(errno)); }

}  // namespace

PeerOwner loopback_peer_owner(const SocketEnd& local, const SocketEnd& peer) {
  // The families are compared after parsing, so mapped IPv6 text already counts as IPv4 here.
  auto local_address = parse_address(local.address);
  auto peer_address = parse_address(peer.address);
  if (!local_address || !peer_address || local_address->family != peer_address->family)
    return unread("the connection's addresses are not numeric addresses of one family");
  if (local.port <= 0 || local.port > 65535 || peer.port <= 0 || peer.port > 65535)
    return unread("the connection's ports are out of range");

  Descriptor sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return failed("socket");
  // Bounds the wait in recv to one second; when it runs out, recv fails and the caller gets that
  // error as the reason.
  timeval bound{1, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  // An exact lookup: the socket whose own end ("src") is the peer's and whose remote end ("dst") is ours.
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag this asks for a single socket, not a listing of the table.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(peer_address->family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // All bits set, so the mask excludes no TCP state; time-wait is dealt with when the answer is
  // read.
  request.body.idiag_states = ~0u;
  // Ports are range-checked above, so the casts lose nothing. They need htons, while the addresses
  // are in network order already.
  request.body.id.idiag_sport = htons(static_cast<std::uint16_t>(peer.port));
  request.body.id.idiag_dport = htons(static_cast<std::uint16_t>(local.port));
  std::memcpy(request.body.id.idiag_src, peer_address->words.data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, local_address->words.data(), sizeof request.body.id.idiag_dst);
  // A cookie would tie the lookup to one known socket; none is known here, so the address pair
  // alone decides.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // nl_pid stays zero, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(sock.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return failed("sendto");
  if (sent != static_cast<ssize_t>(sizeof request))
    return unread("the socket table took part of the question");

  // Aligned for nlmsghdr because the received bytes are read in place through that type.
  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  ssize_t got;
  do {
    got = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return failed("recv");
  if (got == 0) return unread("the socket table gave no answer");
  // NLMSG_NEXT lowers this count as it steps, and NLMSG_OK uses it to stop before a header that
  // would run past the received bytes.
  auto remaining = static_cast<std::uint32_t>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    const std::string gone = "no socket of this host is the peer's end (it is on another host, or has gone)";
    if (header->nlmsg_type == NLMSG_DONE) return unread(gone);
    if (header->nlmsg_type == NLMSG_ERROR) {
      // The kernel's error for the lookup: ENOENT for no such socket.
      const int code = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))
                           ? -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error
                           : ENOENT;
      // Netlink reports errors as negative errno values, so -2 was turned into 2, ENOENT. A zero
      // code is a bare acknowledgement that names no socket, and counts as not found.
      if (code == ENOENT || code == 0) return unread(gone);
      return unread(std::string("the socket table: ") + std::strerror(code));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    // The length must cover the whole inet_diag_msg before its fields are read below.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return unread("the socket table's answer is cut short");
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // A socket already closed on the peer's side (time-wait) no longer has an owner.
    if (message->idiag_state == 6 /* TCP_TIME_WAIT */) return unread("the peer's socket is closed already");
    // The uid is set together with an empty reason, which is how callers tell success.
    return {message->idiag_uid, {}};
  }
  // Reached when the answer held only messages of other types, or none that NLMSG_OK accepted.
  return unread("the socket table's answer holds no socket");
}

}  // namespace platform
