#include "cmd/main/tui/held_errors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "platform/text/shown.hpp"

namespace cmd::main::tui {

namespace {

HeldErrors* current = nullptr;

// What was held may hold a child's own words (a program the chat ran wrote to the inherited standard error):
// it reaches the terminal through the line writer, each line shown and none obeyed.
void say_held(const std::string& text) {
  if (!text.empty()) platform::terminal::say_lines(stderr, text);
}

}  // namespace

HeldErrors::HeldErrors() {
  if (current != nullptr) return;
  file_ = ::memfd_create("tarnwick-held-errors", MFD_CLOEXEC);
  if (file_ < 0) return;
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || (std::fflush(stderr), ::dup2(file_, STDERR_FILENO)) < 0) {
    if (saved_ >= 0) ::close(saved_);
    ::close(file_);
    saved_ = file_ = -1;
    return;
  }
  current = this;
}

HeldErrors::~HeldErrors() { say_held(release()); }

std::string HeldErrors::release() {
  if (file_ < 0) return {};
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(file_);
  saved_ = file_ = -1;
  if (current == this) current = nullptr;
  return text;
}

std::vector<std::string> HeldErrors::take() {
  if (current == nullptr) return {};
  const std::string text = current->release();
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    if (text.find_first_not_of(" \t\r", from) < end) lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

}  // namespace cmd::main::tui
