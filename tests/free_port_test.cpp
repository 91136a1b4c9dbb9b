// The test support's free loopback port: one no connection of another test can be given meanwhile.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <utility>

#include "support/raw_socket.hpp"

namespace {

// The range the system hands out on its own: to a bind to port 0 and to every outgoing connection.
std::pair<int, int> ephemeral_range() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  range >> low >> high;
  return {low, high};
}

TEST(FreePort, IsBelowTheSystemsOwnRangeAndFreshOnEveryCall) {
  const auto [low, high] = ephemeral_range();
  if (low < 11000) GTEST_SKIP() << "the system's own range starts at " << low;
  std::set<int> seen;
  for (int i = 0; i < 20; ++i) {
    const int port = testsupport::free_port();
    EXPECT_GT(port, 0);
    // Not a port any other test's connection could be given before the command binds it.
    EXPECT_TRUE(port < low || port > high) << port << " is in " << low << "-" << high;
    EXPECT_TRUE(seen.insert(port).second) << port << " given twice";
  }
  // The port is free: a listener takes it.
  const int port = testsupport::free_port();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
  EXPECT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

}  // namespace
