#include "internal/assets/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.hpp"
#include "support/run.hpp"

namespace assets = internal::assets;
namespace fs = std::filesystem;
using platform::block_on;
using testsupport::read_file;
using testsupport::write_file;

namespace {

const std::string kFp = std::string(64, 'a');

class AssetsTest : public ::testing::Test {
 protected:
  void install(const std::vector<assets::Asset>& list, const std::string& fp = kFp) {
    block_on(assets::install_assets(target_, list, fp, "m.marker", log_.logger()));
  }
  std::vector<assets::Asset> list_{{"skill/A.md", "alpha"}, {"skill/refs/b.md", "beta"}, {"", "skipped"}};
  testsupport::TempDir dir_;
  std::string target_ = dir_.file("deep/target");
  testsupport::LogCapture log_;
};

TEST_F(AssetsTest, FirstInstallWritesEveryFileThenTheMarker) {
  install(list_);
  EXPECT_EQ(read_file(target_ + "/skill/A.md"), "alpha");
  EXPECT_EQ(read_file(target_ + "/skill/refs/b.md"), "beta");
  EXPECT_EQ(read_file(target_ + "/m.marker"), kFp + "\n");
  EXPECT_EQ((fs::status(target_ + "/skill/A.md").permissions() & fs::perms::all), fs::perms(0644));
  EXPECT_TRUE(log_.lines().empty());

  // Current: edits, additions and deletions survive, nothing is logged.
  write_file(target_ + "/skill/A.md", "edited");
  fs::remove(target_ + "/skill/refs/b.md");
  install(list_);
  EXPECT_EQ(read_file(target_ + "/skill/A.md"), "edited");
  EXPECT_FALSE(fs::exists(target_ + "/skill/refs/b.md"));
  EXPECT_TRUE(log_.lines().empty());

  // A marker with blanks or CRLF around the fingerprint is still current.
  for (const std::string& marker : {kFp + "\r\n", "  " + kFp + "\t\n\n"}) {
    write_file(target_ + "/m.marker", marker);
    install(list_);
    EXPECT_EQ(read_file(target_ + "/skill/A.md"), "edited");
  }
}

TEST_F(AssetsTest, StaleDirectoryIsReplacedAsAWhole) {
  install(list_);
  write_file(target_ + "/user-file", "mine");
  fs::create_directories(dir_.file("outside"));
  write_file(dir_.file("outside/keep"), "keep");
  fs::create_symlink(dir_.file("outside"), target_ + "/link");

  install(list_, std::string(64, 'b'));  // another fingerprint
  EXPECT_FALSE(fs::exists(target_ + "/user-file"));
  EXPECT_FALSE(fs::is_symlink(target_ + "/link"));
  EXPECT_EQ(read_file(dir_.file("outside/keep")), "keep");  // the link was removed, not followed
  EXPECT_EQ(read_file(target_ + "/m.marker"), std::string(64, 'b') + "\n");

  write_file(target_ + "/skill/A.md", "edited");
  fs::remove(target_ + "/m.marker");  // marker deleted: rebuilt
  install(list_, std::string(64, 'b'));
  EXPECT_EQ(read_file(target_ + "/skill/A.md"), "alpha");
}

TEST_F(AssetsTest, EmptyListTouchesNothing) {
  install({});
  EXPECT_FALSE(fs::exists(dir_.file("deep")));
}

TEST_F(AssetsTest, TargetThatCannotBeCreatedIsRetriedNextTime) {
  fs::create_symlink(dir_.file("nowhere"), dir_.file("deep"));  // a dangling link as the parent
  install(list_);
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Warn: Failed to create assets directory '" + target_ + "': ", 0), 0u) << lines[0];
  fs::remove(dir_.file("deep"));
  install(list_);
  EXPECT_EQ(read_file(target_ + "/m.marker"), kFp + "\n");
}

TEST_F(AssetsTest, FailedEntryLeavesNoMarkerSoTheNextCallRetries) {
  // "x" is written as a file, so "x/y" cannot be.
  std::vector<assets::Asset> clash{{"x", "file"}, {"x/y", "under a file"}, {"z", "zed"}};
  install(clash);
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Warn: Failed to write asset '" + target_ + "/x/y': ", 0), 0u) << lines[0];
  EXPECT_EQ(read_file(target_ + "/z"), "zed");
  EXPECT_FALSE(fs::exists(target_ + "/m.marker"));
  log_.clear();
  install(clash);  // tried again (and fails again the same way)
  EXPECT_EQ(log_.lines().size(), 1u);
}

}  // namespace
