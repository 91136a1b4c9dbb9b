// The profiles file of a workspace as a cloned project may carry it: a link that leads out of the workspace
// is not read; a file, or a link to one inside the workspace, is.
#include <gtest/gtest.h>

#include <filesystem>

#include "job/app/profiles.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

TEST(JobProfilesFile, ALinkOutOfTheWorkspaceIsNotRead) {
  const std::string text = R"({"jobs":{"profiles":{"p":{}}}})";
  struct Case {
    std::string name;
    std::string link_to;  // below the temporary folder; empty for a regular file
    bool read;
  };
  for (const Case& c : std::vector<Case>{{"regular file", "", true},
                                         {"link inside the workspace", "workspace/profiles.json", true},
                                         {"link outside", "outside/profiles.json", false}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string workspace = dir.path() + "/workspace", file = workspace + "/tarnwick.jobs.json";
    std::filesystem::create_directories(workspace);
    if (c.link_to.empty()) {
      testsupport::write_file(file, text);
    } else {
      std::filesystem::create_directories(std::filesystem::path(dir.path() + "/" + c.link_to).parent_path());
      testsupport::write_file(dir.path() + "/" + c.link_to, text);
      std::filesystem::create_symlink(dir.path() + "/" + c.link_to, file);
    }
    auto loaded = platform::block_on(job::load_job_profiles_json(workspace));
    EXPECT_EQ(loaded.has_value(), c.read);
    if (loaded) EXPECT_EQ(platform::json::write(*loaded), text);
  }
}

// A profiles file whose bytes are not UTF-8 (JSON text is UTF-8) is not used, and says so once on standard
// error with the byte's place, rather than a profile read with U+FFFD in its name.
TEST(JobProfilesFile, BytesThatAreNotUtf8AreNamedAndNotUsed) {
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/tarnwick.jobs.json";
  testsupport::write_file(file, "{\"jobs\":{\"profiles\":{\"caf\xE9\":{}}}}");
  ::testing::internal::CaptureStderr();
  auto loaded = platform::block_on(job::load_job_profiles_json(dir.path()));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(loaded.has_value()) << platform::json::write(*loaded);
  EXPECT_EQ(said,
            "tarnwick.jobs.json: " + file +
                " is not valid JSON: the byte 0xE9 at offset 25 (line 1, column 26) is not UTF-8, which JSON "
                "text is; its settings are not used until it is fixed\n");
}

}  // namespace
