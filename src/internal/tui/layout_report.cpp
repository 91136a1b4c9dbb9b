// The full-screen chat's layout report: an instrument of the test suite, linked only into tarnwick-watched
// (never into tarnwick, whose chat log only counts). When the environment names a descriptor the process
// was started with (TARNWICK_TUI_LAYOUT_REPORT_FD, one the test opened on a file of its own), each frame the
// chat builds writes one line to it before the frame is written to the terminal: "laid_out N rendered M",
// the lines of messages laid out since the frame before and the lines styled for this one. A test thus
// holds a frame to the lines it shows without timing it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/tui/layout.hpp"

namespace {

int report_fd = -1;

void report(const internal::tui::LayoutCounts& frame) {
  const std::string line =
      "laid_out " + std::to_string(frame.laid_out) + " rendered " + std::to_string(frame.rendered) + "\n";
  // A short or failed write leaves the report short; the test then finds what it waits for missing.
  (void)!::write(report_fd, line.data(), line.size());
}

const bool armed = [] {
  const char* named = std::getenv("TARNWICK_TUI_LAYOUT_REPORT_FD");
  if (named == nullptr || *named == '\0') return false;
  char* end = nullptr;
  const long fd = std::strtol(named, &end, 10);
  // Never the standard streams, and only a descriptor that is open; children do not inherit it.
  if (*end != '\0' || fd < 3 || fd > 1024 || ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0)
    return false;
  report_fd = static_cast<int>(fd);
  internal::tui::frame_watch = &report;
  return true;
}();

}  // namespace
