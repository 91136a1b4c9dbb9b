// The full-screen chat's layout report: an instrument of the test suite, linked only into tarnwick-watched
// (never into tarnwick, whose chat log only counts). When the environment names a file
// (TARNWICK_TUI_LAYOUT_REPORT), each frame the chat builds appends one line to it before the frame is
// written to the terminal: "laid_out N rendered M", the lines of messages laid out since the frame before
// and the lines styled for this one. A test thus holds a frame to the lines it shows without timing it.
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
  const char* path = std::getenv("TARNWICK_TUI_LAYOUT_REPORT");
  if (path == nullptr || *path == '\0') return false;
  report_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (report_fd < 0) return false;
  internal::tui::frame_watch = &report;
  return true;
}();

}  // namespace
