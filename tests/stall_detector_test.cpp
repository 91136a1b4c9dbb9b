// The event loop's stall detector is an instrument of the suite: the tarnwick executable holds none (started
// with the report folder's variable naming a folder, it runs no watchdog thread and installs no handler for
// the detector's signal); tarnwick-watched, the same program with the detector for the suite's tests, does
// both only when it is started with the variable naming a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/loop/stall.hpp"
#include "support/scrivel_daemon.hpp"
#include "support/stall_reports.hpp"

namespace {

namespace fs = std::filesystem;

// The names of a process's threads.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = testsupport::read_file(task.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// Whether the process has a handler of its own for `signal` (SigCgt of its status).
bool catches(pid_t pid, int signal) {
  const std::string status = testsupport::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigCgt:");
  EXPECT_NE(at, std::string::npos) << status;
  if (at == std::string::npos) return false;
  const std::uint64_t mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return ((mask >> (signal - 1)) & 1U) != 0;
}

class StallDetector : public testsupport::ScrivelDaemon {};

TEST_F(StallDetector, ADaemonRunsTheWatchdogOnlyWhenTheSuitesVariableNamesAFolder) {
  const std::string reports = dir_.path() + "/stalls";
  fs::create_directories(reports);
  struct Case {
    const char* daemon;
    bool watched_program;  // tarnwick-watched, else tarnwick
    std::optional<std::string> folder;
    bool watched;
  };
  const Case cases[] = {
      {"tarnwick started with the variable naming a folder", false, reports, false},
      {"tarnwick-watched started without the variable", true, std::nullopt, false},
      {"tarnwick-watched started with the variable empty", true, std::string(), false},
      {"tarnwick-watched started with the variable naming a folder", true, reports,
       platform::stall::detector_built()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daemon);
    std::optional<testsupport::RunTheWatchedProgram> watched_program;
    if (c.watched_program) watched_program.emplace();
    env_[platform::stall::kReportFolderVariable] = c.folder;
    start_in_empty_book();
    // The daemon's loop runs before it writes daemon.json, which start_in_empty_book waited for: a watchdog
    // the loop's start would have started is running by now.
    ASSERT_GT(daemon_process_, 0);
    const auto names = thread_names(daemon_process_);
    std::string all;
    for (const auto& n : names) all += n + " ";
    const bool watchdog =
        std::find(names.begin(), names.end(), platform::stall::kWatchdogThreadName) != names.end();
    EXPECT_EQ(watchdog, c.watched) << all;
    EXPECT_EQ(catches(daemon_process_, platform::stall::stall_signal()), c.watched);
    stop();
  }
  EXPECT_TRUE(fs::is_empty(reports));
}

}  // namespace
