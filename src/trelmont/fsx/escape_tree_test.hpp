#pragma once
// The tree the confinement tests try to leave: a workspace and a directory outside it, with links in the
// workspace that lead out of it, back into it, to nothing and to themselves.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run.hpp"

namespace trelmont::fsx::testing {

class EscapeTree : public ::testing::Test {
 protected:
  // `inside_link` is the name of the workspace's absolute link to its own "src" directory.
  explicit EscapeTree(const std::string& inside_link) {
    namespace fs = std::filesystem;
    fs::create_directories(ws() + "/src/deep");
    fs::create_directories(outside_.path() + "/secret");
    testsupport::write_file(ws() + "/src/a.txt", "a");
    testsupport::write_file(outside_.path() + "/secret/key", "k");
    fs::create_symlink(outside_.path() + "/secret/key", ws() + "/key-link");
    fs::create_symlink(outside_.path() + "/secret", ws() + "/dir-link");
    fs::create_symlink(ws() + "/src", ws() + "/" + inside_link);
    fs::create_symlink("../../..", ws() + "/src/deep/up");  // the parent of the workspace
    fs::create_symlink(ws() + "/nowhere/file", ws() + "/dangling");
    fs::create_symlink("loop", ws() + "/loop");
  }
  std::string ws() const { return dir_.path() + "/ws"; }

  testsupport::TempDir dir_;
  testsupport::TempDir outside_;
};

}  // namespace trelmont::fsx::testing
