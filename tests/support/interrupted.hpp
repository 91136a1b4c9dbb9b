#pragma once
// System calls of the test support that a signal can interrupt (poll, read, write, recv, send, connect,
// waitpid), retried: a test process may get signals at any moment (a stall report, a handler a test
// installs without SA_RESTART, which poll never honours anyway), and a call that fails with EINTR has done
// nothing that ends what the test waits for.

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace testsupport {

// `call()` again for as long as it fails with EINTR; its last result.
template <class Call>
auto again_on_eintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

// poll(2) on `fds` until one is ready or `timeout_ms` have passed (negative: no bound), an interrupted wait
// taken up again for the time still left. Its result: the count of ready descriptors, 0 at the bound, -1
// with errno on another failure.
inline int poll_within(pollfd* fds, nfds_t count, std::int64_t timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = -1;
    if (timeout_ms >= 0) {
      const auto rest =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
    }
    const int ready = ::poll(fds, count, left);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

// Waits for the child `pid` to end and reaps it: its exit status, or 128 + the signal that ended it (-1
// when it is no child of this process).
int wait_child(pid_t pid);

}  // namespace testsupport
