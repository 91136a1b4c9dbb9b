#include "internal/backtrace/backtrace.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/utf.hpp"
#include "trelmont/c/pointer.hpp"

namespace internal::backtrace {
namespace {

// Raw frame texts as the system gives them, before any UTF-8 check.
std::vector<std::string> raw_frames(int max_frames) {
  std::vector<std::string> out;
  if (max_frames <= 0) return out;
  std::vector<void*> addresses(static_cast<std::size_t>(max_frames));
  int n = ::backtrace(addresses.data(), max_frames);
  char** symbols = ::backtrace_symbols(addresses.data(), n);
  if (!symbols) return out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(trelmont::c::copy_cstring(symbols[i]));
  std::free(static_cast<void*>(symbols));
  return out;
}

}  // namespace

std::vector<std::string> backtrace(int max_frames) {
  auto frames = raw_frames(max_frames);
  for (auto& f : frames) f = platform::utf::decode_strict(f);
  return frames;
}

void abort(std::string_view message) {
  std::string out = "Aborted: ";
  out.append(message);
  out.push_back('\n');
  for (const auto& frame : raw_frames(32)) {
    if (platform::utf::is_valid(frame)) out += frame;
    out.push_back('\n');
  }
  // Straight to the descriptor: C and C++ stream buffers are not flushed by abort().
  std::fflush(stdout);
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDOUT_FILENO, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::abort();
}

}  // namespace internal::backtrace
