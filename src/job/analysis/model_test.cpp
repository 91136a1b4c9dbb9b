/*
 * Checks the choice of model name at two levels: the pure helpers on literal input, then the whole
 * lookup against real files in temporary directories. The file tests give each location its own
 * model name, so the returned name shows which source decided.
 */
#include "job/analysis/model.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/provider_env.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;
using platform::json::parse;

// Covers trimming, the exact match on "default", and configurations whose path to the primary
// model breaks at different levels.
TEST(AnalysisModelChoice, RequestedSelectorThenConfiguredPrimary) {
  EXPECT_EQ(job::requested_model_name_or_none(" fake/m \n"), "fake/m");
  EXPECT_EQ(job::requested_model_name_or_none("default"), std::nullopt);
  EXPECT_EQ(job::requested_model_name_or_none("Default"), "Default");
  EXPECT_EQ(job::requested_model_name_or_none("  "), std::nullopt);

  // In turn: a padded name, a number, a blank name, a string where an object is expected, and an
  // array as root. Only the first yields a model.
  const std::pair<std::string, std::optional<std::string>> files[] = {
      {R"({"agents":{"defaults":{"model":{"primary":" p/m "}}}})", "p/m"},
      {R"({"agents":{"defaults":{"model":{"primary":7}}}})", std::nullopt},
      {R"({"agents":{"defaults":{"model":{"primary":"  "}}}})", std::nullopt},
      {R"({"agents":{"defaults":{"model":"p/m"}}})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& [text, expected] : files)
    EXPECT_EQ(job::configured_primary_model_from_json(parse(text)), expected) << text;

  EXPECT_EQ(job::tarnwick_config_path_candidates("/s/books/b1", std::string("/h")),
            (std::vector<std::string>{"/s/.ostrane/products/tarnwick/tarnwick.json",
                                      "/h/.ostrane/products/tarnwick/tarnwick.json"}));
  EXPECT_EQ(job::tarnwick_config_path_candidates("/w", std::nullopt).size(), 1u);
}

// The steps build on each other: files written earlier stay in place, so their order matters.
TEST(AnalysisModelChoice, FilesAreTriedInOrder) {
  testsupport::TempDir work, home;
  job::AnalysisRequest r;
  r.cwd = work.path();
  r.home = home.path();
  // Neither file exists yet, which gives none and not an error.
  EXPECT_EQ(block_on(job::resolved_model_name(r)), std::nullopt);
  // The cwd's file exists without a primary model: the home's file decides.
  support::write_file(work.path() + "/.ostrane/products/tarnwick/tarnwick.json", R"({"agents":{}})");
  support::write_file(home.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                      R"({"agents":{"defaults":{"model":{"primary":"home/m"}}}})");
  EXPECT_EQ(block_on(job::resolved_model_name(r)), "home/m");
  support::write_file(work.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                      R"({"agents":{"defaults":{"model":{"primary":"work/m"}}}})");
  // The home's file still names a model, so this proves that the cwd's file goes first.
  EXPECT_EQ(block_on(job::resolved_model_name(r)), "work/m");
  r.model = " own/m ";
  // Both files still name models; the request's own selector beats them and is trimmed.
  EXPECT_EQ(block_on(job::resolved_model_name(r)), "own/m");
  // Without a home only the cwd's file is read; an unreadable one is passed over.
  r.model = "default";
  r.home.reset();
  support::write_file(work.path() + "/.ostrane/products/tarnwick/tarnwick.json", "{not json");
  EXPECT_EQ(block_on(job::resolved_model_name(r)), std::nullopt);
}

// A project's settings file, or a folder on its way, that a clone carries as a link is not read: the
// home's file decides.
TEST(AnalysisModelChoice, ALinkedProjectFileIsNotRead) {
  // Puts the link at three depths: the top folder, the product folder and the file itself.
  for (const std::string link :
       {".ostrane", ".ostrane/products/tarnwick", ".ostrane/products/tarnwick/tarnwick.json"}) {
    SCOPED_TRACE(link);
    testsupport::TempDir work, home, outside;
    const std::string file = "/.ostrane/products/tarnwick/tarnwick.json";
    const std::string theirs = R"({"agents":{"defaults":{"model":{"primary":"outside/m"}}}})";
    // The link target holds a complete, valid configuration, so following the link would return
    // "outside/m" and fail the test.
    support::write_file(outside.path() + file, theirs);
    // Creates only the real folders above the link and leaves its own place free. For ".ostrane"
    // that is just the work directory.
    std::filesystem::create_directories(std::filesystem::path(work.path() + "/" + link).parent_path());
    std::filesystem::create_symlink(outside.path() + "/" + link, work.path() + "/" + link);
    support::write_file(home.path() + file, R"({"agents":{"defaults":{"model":{"primary":"home/m"}}}})");
    job::AnalysisRequest r;
    r.cwd = work.path();
    r.home = home.path();
    EXPECT_EQ(block_on(job::resolved_model_name(r)), "home/m");
  }
}

}  // namespace
