#pragma once
// The fixture of the unit tests that run against a daemon: a temporary home (the daemon's state,
// configuration and workspace roots), a book below it and the daemon. A fixture whose SetUp adds to it calls
// DaemonFixture::SetUp first and stops when that failed. Included by tests alone.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "scrivel/http/daemon.hpp"
#include "support/run.hpp"

namespace scrivel::testkit {

class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ =
        platform::block_on(Daemon::create("/proc/self/exe", 0, home_.path(), home_.path(), home_.path()));
    ASSERT_TRUE(daemon_);
  }

  testsupport::TempDir home_;
  std::string book_ = home_.path() + "/books/b1";
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace scrivel::testkit
