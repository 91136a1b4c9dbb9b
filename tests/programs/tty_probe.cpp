// A small program that drives the terminal layer for the end-to-end terminal tests: it enters raw mode,
// reports each key byte, resizes and continues, and leaves on "q" (normal end), "e" (an error), Ctrl-C,
// SIGTERM or SIGHUP. It writes its process id to the file named by its first argument.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "platform/loop/termination.hpp"
#include "platform/text/terminal.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using platform::Task;
using platform::terminal::Signal;
using platform::terminal::Terminal;

namespace {

int status = 0;

std::string size_text(Terminal& t) {
  auto [rows, cols] = t.window_size();
  return std::to_string(rows) + " " + std::to_string(cols);
}

Task<void> watch(Terminal& t, platform::terminal::SignalWatcher& signals) {
  while (true) {
    Signal s = co_await signals.next();
    if (s == Signal::Resize) co_await t.write_all("resize " + size_text(t) + "\n");
    if (s == Signal::Continue) co_await t.write_all("continued\n");
  }
}

// SIGTERM and SIGHUP end the probe with 128 + the signal; the watch has put the terminal back already.
Task<void> end_at_signal(Terminal& t, platform::termination::Watcher& ends) {
  const int signal = co_await ends.next();
  co_await t.write_all("signal\n");
  status = platform::termination::exit_status_for(signal);
}

Task<void> keys(Terminal& t) {
  while (true) {
    std::string bytes = co_await t.read_some();
    if (bytes.empty()) co_return;
    for (unsigned char c : bytes) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x", c);
      co_await t.write_all(std::string("key ") + hex + "\n");
      if (c == 'q') co_return;
      if (c == 'e') throw std::runtime_error("probe error");
      if (c == 3) {
        status = 130;
        co_return;
      }
      if (c == 26) {
        co_await t.write_all("suspending\n");
        t.suspend();
        co_await t.write_all("resumed\n");
      }
    }
  }
}

Task<void> run(const char* pid_file) {
  auto term = Terminal::open();
  term->enter_raw();
  platform::terminal::SignalWatcher signals;
  platform::termination::Watcher ends;
  std::ofstream(pid_file) << ::getpid() << "\n";
  co_await term->write_all("ready " + size_text(*term) + "\n");
  platform::TaskGroup group;
  group.spawn(watch(*term, signals));
  group.spawn(end_at_signal(*term, ends));
  group.spawn(keys(*term));
  // The first task to end ends the probe.
  while (group.size() == 3) co_await platform::sleep_ms(10);
  group.cancel();
  co_await group.wait();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  try {
    platform::block_on(run(argv[1]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "probe failed: %s\n", platform::error_text(e).c_str());
    return 1;
  }
  return status;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
