/*
 * Turns random bytes into a marker text, checks the form of markers and process ids read back from
 * records, and wraps the pidfd system calls; no state is kept between calls.
 */
#include "platform/process/work_marker.hpp"

#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/error.hpp"

namespace platform::process {

int open_process_descriptor(int pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int send_signal_through(int pidfd, int signal) noexcept {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 ? 0 : errno;
}

std::string new_work_marker() {
  unsigned char raw[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // resumes at `got` until all 16 are filled.
  while (got < sizeof raw) {
    auto n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError(errno, "getrandom");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : raw) {
    // High half first: byte 0x3f becomes "3f".
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

bool is_work_marker(std::string_view text) noexcept {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<int> recorded_pid(std::int64_t number) noexcept {
  // The bound is tested on 64 bits, before the cast, so the narrowing cannot change the value.
  if (number <= 1 || number > kLargestPid) return std::nullopt;
  return static_cast<int>(number);
}

}  // namespace platform::process
