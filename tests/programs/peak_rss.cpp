// Runs a program as its child and writes the child's peak resident memory to a file, for the end-to-end
// tests that bound a command's memory: `peak_rss <file> <program> [args...]` writes the decimal KiB of the
// child's peak (wait4's ru_maxrss) to <file> and exits with the child's status (128 + signal when a signal
// ended it, 127 when it could not be started). A small process of its own forks the child, so the figure
// holds only the child's memory, not that of a large process that started it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: peak_rss <file> <program> [args...]\n", stderr);
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 127;
  }
  if (std::FILE* out = std::fopen(argv[1], "w")) {
    std::fprintf(out, "%ld\n", usage.ru_maxrss);
    std::fclose(out);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
