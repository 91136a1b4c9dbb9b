/*
 * Turns host names into numeric address text and sorts such text into internal and other
 * addresses. The two public functions share no state: resolve_host hands its blocking lookup to
 * run_blocking and yields strings made by inet_ntop, a form that is_internal_address can parse
 * with inet_pton. The check never resolves names, so a host name has to go through resolve_host
 * first and each resulting address be tested.
 */
#include "platform/http/net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/error.hpp"

namespace platform::net {

Task<std::vector<std::string>> resolve_host(std::string host) {
  // "[::1]" becomes "::1", since getaddrinfo takes an IPv6 literal without its URL brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  co_return co_await run_blocking([host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) throw PlatformError("Cannot resolve " + host + ": " + ::gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src =
          a->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (::inet_ntop(a->ai_family, src, buf, sizeof buf)) out.emplace_back(buf);
    }
    ::freeaddrinfo(res);
    return out;
  });
}

namespace {

// Takes the bytes in network order, b[0] being the first number of the dotted form. The masks keep
// a prefix that ends inside b[1]: 172.31 matches because 31 & 0xF0 is 16, 172.32 gives 32 and does
// not; 100.127 matches because 127 & 0xC0 is 64, 100.128 gives 128 and does not.
bool internal_v4(const unsigned char b[4]) {
  return b[0] == 127 || b[0] == 10 || b[0] == 0 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 100 && (b[1] & 0xC0) == 64);
}

}  // namespace

bool is_internal_address(const std::string& address) {
  unsigned char v4[4];
  if (::inet_pton(AF_INET, address.c_str(), v4) == 1) return internal_v4(v4);
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, address.c_str(), v6) != 1) return false;
  static const unsigned char kZero[16] = {};
  if (std::memcmp(v6, kZero, 15) == 0 && (v6[15] == 0 || v6[15] == 1)) return true;  // :: and ::1
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6, kMapped, 12) == 0) return internal_v4(v6 + 12);
  if ((v6[0] & 0xFE) == 0xFC) return true;                   // fc00::/7
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

}  // namespace platform::net
