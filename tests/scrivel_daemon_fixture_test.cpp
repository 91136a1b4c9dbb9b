// The daemon fixture of the coding-session tests ends what it started: once a test has stopped its daemon
// (to start it again) or ended, the daemon's process has ended, not only stopped answering, so nothing of it
// writes in the test's folder once that is removed or runs past the test.

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace {

// Its daemon waits 3 s as it ends, after its listener closed, as a sanitizer build's does for its leak check.
class ScrivelDaemonFixture : public testsupport::FakeProviderDaemon {
 protected:
  ScrivelDaemonFixture() {
    env_["LD_PRELOAD"] = testsupport::test_program("slow_exit.so");
    env_["SLOW_EXIT_PROGRAM"] = "tarnwick";
    env_["SLOW_EXIT_MS"] = "3000";
    env_["SLOW_EXIT_UNLESS"] = "--detach";
  }
};

TEST_F(ScrivelDaemonFixture, ItsDaemonHasEndedOnceStoppedOrOnceTheTestEnds) {
  const pid_t first = daemon_process_;
  ASSERT_GT(first, 0);
  ASSERT_TRUE(testsupport::process_runs(first));
  stop();
  EXPECT_FALSE(testsupport::process_runs(first)) << "the stopped daemon " << first << " still runs";
  start_daemon();
  const pid_t second = daemon_process_;
  ASSERT_GT(second, 0);
  TearDown();  // the test's end; run again by the test's own end, which then finds nothing to do
  EXPECT_FALSE(testsupport::process_runs(second)) << "the daemon " << second << " runs past its test";
}

}  // namespace
