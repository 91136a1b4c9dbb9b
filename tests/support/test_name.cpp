// Each test's name in the environment of everything it starts: as a test starts, TARNWICK_TEST_NAME is set
// to "<suite>.<test>" in this process, which every process the test starts inherits (the product passes
// ordinary variables on, a tmux server to its panes). scripts/check-left-processes names the test that
// started a process left running after its tests ended by this entry, in a ctest run of one test per
// process and in a run of a whole binary alike.
//
// The listener is registered as the binary starts, before gtest's main runs the tests. The test support's
// archive member holding it is pulled into every binary linking the support by the symbol below, which the
// support's link options name as undefined.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

extern "C" {
// Referenced by the link options of tw_testsupport (see cmake/package_rules.cmake).
extern const int tarnwick_test_name_listener;
const int tarnwick_test_name_listener = 1;
}

namespace {

class TestName : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    // Before the test's body: the processes of earlier tests (in a whole-binary run) have ended or stopped
    // reading the environment, and glibc replaces an entry's string without freeing the old one.
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    ::setenv("TARNWICK_TEST_NAME", name.c_str(), 1);
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestName);
  return true;
}();

}  // namespace
