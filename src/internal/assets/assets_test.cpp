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

// Installers started together over a stale directory: each one's files are all there when it returns, so a
// caller that reads them right after its own installation never finds one removed by a later installer.
TEST_F(AssetsTest, ConcurrentInstallersNeverRemoveWhatAnotherJustWrote) {
  std::vector<assets::Asset> many;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("skill/f" + std::to_string(i) + ".md");
  for (const auto& name : names) many.push_back({name, "text"});
  install(many, std::string(64, 'b'));  // stale: the next installers all find another fingerprint
  std::vector<std::string> missing;
  block_on([](std::string target, std::vector<assets::Asset> list, std::vector<std::string> files,
              internal::pino::Logger logger, std::vector<std::string>* missing) -> platform::Task<void> {
    platform::TaskGroup group;
    for (int i = 0; i < 4; ++i)
      group.spawn([](std::string target, std::vector<assets::Asset> list, std::vector<std::string> files,
                     internal::pino::Logger logger,
                     std::vector<std::string>* missing) -> platform::Task<void> {
        co_await assets::install_assets(target, list, kFp, "m.marker", logger);
        for (const auto& file : files)
          if (!fs::exists(target + "/" + file)) missing->push_back(file);
      }(target, list, files, logger, missing));
    co_await group.wait();
  }(target_, many, names, log_.logger(), &missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " files gone, first " << missing.front();
  EXPECT_EQ(read_file(target_ + "/m.marker"), kFp + "\n");
  EXPECT_TRUE(log_.lines().empty());
}
