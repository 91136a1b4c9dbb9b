#include "platform/loop/machine_load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>

namespace platform {

std::optional<long> runnable_in_loadavg(std::string_view text) {
  // Three averages, each followed by one blank, then "<runnable>/<threads>".
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = text.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  const char* const begin = text.data() + at;
  const char* const end = text.data() + text.size();
  if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
  long runnable = 0;
  const auto [stop, error] = std::from_chars(begin, end, runnable);
  if (error != std::errc() || stop == end || *stop != '/') return std::nullopt;
  return runnable;
}

std::optional<long> runnable_threads_now() noexcept {
  // The kernel's own file, a line of a few dozen bytes, read whole in one call.
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  ssize_t got = 0;
  do {
    got = ::read(fd, text, sizeof text);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  return runnable_in_loadavg(std::string_view(text, static_cast<std::size_t>(got)));
}

}  // namespace platform
