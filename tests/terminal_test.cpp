// The terminal layer in a real terminal: a probe program enters raw mode, reads keys, follows a resize and a
// suspend/resume, and must leave the terminal exactly as it found it on each way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/run.hpp"
#include "support/tmux.hpp"

namespace {

using testsupport::TempDir;
using testsupport::TmuxSession;

std::string probe_path() { return testsupport::test_program("tty_probe"); }

constexpr auto trimmed = testsupport::trim_end;

bool wait_for_file(const std::string& path, int timeout_ms = testsupport::kLoadedMachineBoundMs) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string stty_of(const std::string& tty) {
  return trimmed(testsupport::run({"sh", "-c", "stty -g < " + tty}).out);
}

TEST(TerminalLayer, RawModeKeysResizeSuspendAndEveryWayOut) {
  struct Way {
    const char* name;
    int status;
  };
  const Way ways[] = {{"q", 0}, {"C-c", 130}, {"SIGTERM", 143}, {"SIGHUP", 129}, {"e", 1}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    const std::string& d = dir.path();
    // A job-control shell, as a user has: Ctrl-Z stops the probe's own process group and "fg" (a second
    // later) continues it in the foreground.
    std::string script = "exec sh -m -c \"cd " + d + " && stty -g > before && " + probe_path() +
                         " pid; sleep 1; fg; echo \\$? > rc.tmp; stty -g > after; mv rc.tmp rc; sleep 600\"";
    TmuxSession tmux(script, d, 80, 24);
    ASSERT_TRUE(tmux.wait_for("ready 24 80")) << tmux.capture();
    ASSERT_TRUE(wait_for_file(dir.file("pid")));
    std::string pid = trimmed(testsupport::read_file(dir.file("pid")));
    std::string before = trimmed(testsupport::read_file(dir.file("before")));
    std::string tty = tmux.pane_tty();
    EXPECT_NE(stty_of(tty), before);  // raw now

    tmux.type("ab");
    EXPECT_TRUE(tmux.wait_for("key 62")) << tmux.capture();
    tmux.resize(100, 30);
    EXPECT_TRUE(tmux.wait_for("resize 30 100")) << tmux.capture();

    // Ctrl-Z stops the probe alone with the terminal given back; once continued it is raw again.
    tmux.keys({"C-z"});
    ASSERT_TRUE(tmux.wait_for("suspending")) << tmux.capture();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stty_of(tty), before);
    EXPECT_TRUE(tmux.wait_for("resumed")) << tmux.capture();
    tmux.type("c");
    EXPECT_TRUE(tmux.wait_for("key 63")) << tmux.capture();  // arrives at once: raw mode is back

    std::string name = way.name;
    if (name == "SIGTERM" || name == "SIGHUP")
      testsupport::run({"kill", "-" + name.substr(3), pid});
    else if (name == "C-c")
      tmux.keys({"C-c"});
    else
      tmux.type(name);
    ASSERT_TRUE(wait_for_file(dir.file("rc"))) << tmux.capture();
    EXPECT_EQ(trimmed(testsupport::read_file(dir.file("rc"))), std::to_string(way.status));
    EXPECT_EQ(trimmed(testsupport::read_file(dir.file("after"))), before);
  }
}

}  // namespace
