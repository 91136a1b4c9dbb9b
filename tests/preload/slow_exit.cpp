// Loaded into the built executable by a test (LD_PRELOAD): as the program named SLOW_EXIT_PROGRAM ends by
// exit (after it closed its listeners and said its last words), it waits SLOW_EXIT_MS milliseconds more, as
// a sanitizer build's leak check makes a process wait, unless its command line holds the word
// SLOW_EXIT_UNLESS (the starter of a detached daemon, say).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool has_word(const char* word) {
  if (word == nullptr || *word == '\0') return false;
  std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (f == nullptr) return false;
  std::string all;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) all.append(buffer, n);
  std::fclose(f);
  for (std::size_t at = 0; at < all.size(); at = all.find('\0', at) + 1) {
    if (std::strcmp(all.c_str() + at, word) == 0) return true;
    if (all.find('\0', at) == std::string::npos) break;
  }
  return false;
}

__attribute__((destructor)) void slow_exit() {
  const char* program = std::getenv("SLOW_EXIT_PROGRAM");
  const char* ms = std::getenv("SLOW_EXIT_MS");
  if (program == nullptr || ms == nullptr || std::strcmp(program, program_invocation_short_name) != 0) return;
  if (has_word(std::getenv("SLOW_EXIT_UNLESS"))) return;
  ::usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
}

}  // namespace
