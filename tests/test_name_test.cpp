// Each test's processes carry its name (TARNWICK_TEST_NAME), by which the left-process check names the test
// that left one running.

#include <gtest/gtest.h>

#include <string>

#include "support/run.hpp"

namespace {

// What a child of this test finds as its test's name.
std::string name_a_child_sees() {
  testsupport::TempDir home;
  testsupport::RunOptions o;
  o.env["HOME"] = home.path();
  o.env["CI"] = std::nullopt;
  auto r = testsupport::run({"sh", "-c", "printf %s \"$TARNWICK_TEST_NAME\""}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(TestName, AChildOfEachTestCarriesItsName) {
  EXPECT_EQ(name_a_child_sees(), "TestName.AChildOfEachTestCarriesItsName");
}

TEST(TestName, TheNextTestsChildCarriesTheNextName) {
  EXPECT_EQ(name_a_child_sees(), "TestName.TheNextTestsChildCarriesTheNextName");
}

}  // namespace
