#pragma once
// The event loop's stall reports of the tests that drive tools over large or hostile trees: a suite run
// (scripts/test) names a folder in TARNWICK_SUITE_STALL_REPORTS and fails when a report is in it at its end.
// Such a test hands the folder to the processes it runs, and to its own loop, so that a walk that holds the
// loop fails the suite; every other test's loop (a deliberate block, a slow start) is left out. The
// processes such a test starts are tarnwick-watched (RunTheWatchedProgram): the tarnwick executable holds
// no working detector.

#include <cstdlib>
#include <string>

#include "platform/loop/stall.hpp"
#include "support/child.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"

namespace testsupport {

inline constexpr const char* kSuiteStallReports = "TARNWICK_SUITE_STALL_REPORTS";

// tarnwick-watched: the tarnwick program linked with the working stall detector, which the build makes beside
// tarnwick for the suite.
inline std::string watched_tarnwick_bin() { return test_program("tarnwick-watched"); }

// For the object's life, every way the test support starts the program (tarnwick_bin, run_tarnwick, the
// daemon fixtures) starts tarnwick-watched, so that a stall of a process the test starts is reported.
class RunTheWatchedProgram {
 public:
  RunTheWatchedProgram() : bin_("TARNWICK_BIN", watched_tarnwick_bin()) {}

 private:
  ScopedEnv bin_;
};

// Sets the child's report folder to the suite's, when the suite names one.
inline void report_stalls_to_the_suite(EnvChanges& env) {
  if (const char* folder = std::getenv(kSuiteStallReports))
    env[platform::stall::kReportFolderVariable] = folder;
}

// The same for this process's own loop, for the length of the object's life.
class OwnStallsToTheSuite {
 public:
  OwnStallsToTheSuite() : before_(platform::stall::report_folder()) {
    if (const char* folder = std::getenv(kSuiteStallReports)) platform::stall::report_to(folder);
  }
  ~OwnStallsToTheSuite() { platform::stall::report_to(before_); }
  OwnStallsToTheSuite(const OwnStallsToTheSuite&) = delete;
  OwnStallsToTheSuite& operator=(const OwnStallsToTheSuite&) = delete;

 private:
  std::string before_;
};

}  // namespace testsupport
