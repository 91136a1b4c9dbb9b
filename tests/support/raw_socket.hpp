#pragma once
// Blocking loopback sockets for tests that must send bytes no HTTP library would: a client connection that
// writes raw text and reads until the peer closes, and a one-shot listener that answers whatever arrives
// with raw bytes. Blocking calls belong on the worker pool (platform::run_blocking) while the event loop
// serves.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

// A loopback port nobody listens on at the moment, below the range the system hands out on its own, so no
// other test's connection takes it before the command it is for binds it (0 when none could be had).
int free_port();

// connect(2) of the blocking socket `fd` to `address`, one a signal interrupted waited for to its end:
// whether it connected.
bool connect_interruptible(int fd, const sockaddr_in& address);

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; reads wait at most `timeout_ms` for each piece.
  explicit RawConnection(int port, std::int64_t timeout_ms = 10000);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all bytes; false when the peer has closed or reset the connection.
  bool send(std::string_view bytes);
  // Reads until the peer closes (or the time-out passes) and returns what came.
  std::string read_to_end();
  // Reads at least `count` bytes, or until the end or the time-out.
  std::string read_some(std::size_t count = 1);
  // True when the peer closed its side within the time-out (nothing more is readable).
  bool closed_by_peer();
  void shutdown_write();
  void close();

 private:
  int fd_ = -1;
  std::int64_t timeout_ms_;
};

// Listens on a free loopback port; a thread accepts one connection at a time, reads the request head and
// answers with `answer(request_head, connection)` writing raw bytes, then closes.
class RawServer {
 public:
  using Answer = std::function<void(const std::string& head, int fd)>;
  explicit RawServer(Answer answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int accepted() const { return accepted_; }

  // Writes all bytes to `fd`; false once the peer is gone.
  static bool write_all(int fd, std::string_view bytes);
  // Takes one whole request (head and a Content-Length body) off `fd`, starting with the bytes in `pending`
  // (what was read before, the first head included) and leaving there what follows it. False when the peer
  // closed or sent nothing for `timeout_ms` before the request was whole.
  static bool read_request(int fd, std::string& pending, std::int64_t timeout_ms = 3000);

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  Answer answer_;
  std::thread thread_;
};

// A provider that answers the first request of each connection 500 ("busy") saying keep-alive, and any
// further request on that connection 400 ("reuse"), closing it, as a server does that will not take a request
// after a client said "Connection: close". Every request is counted in `requests`, every 400 in `refused`.
RawServer::Answer kept_alive_500_answer(std::atomic<int>& requests, std::atomic<int>& refused);

}  // namespace testsupport
