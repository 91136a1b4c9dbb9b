// The persona files of a workspace as a cloned project may carry them: a link that leads out of the
// workspace is not read (nor made through when it dangles); a file, or a link to one inside, is read.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"
#include "workspace/workspace.hpp"

namespace fs = std::filesystem;

namespace {

TEST(WorkspacePersonaLinks, ALinkOutOfTheWorkspaceIsNotRead) {
  const std::string text = "# Identity\n\nplanted";
  struct Case {
    std::string name;
    std::string link_to;  // below the temporary folder; empty for a regular file
    bool outside_exists;  // whether the link's target is there
    std::string content;  // what the workspace shows for IDENTITY.md
  };
  for (const Case& c :
       std::vector<Case>{{"regular file", "", true, text},
                         {"link inside the workspace", "workspace/notes/identity.md", true, text},
                         {"link outside", "outside/identity.md", true, ""},
                         {"dangling link outside", "outside/identity.md", false, ""}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string root = dir.path() + "/workspace", file = root + "/IDENTITY.md";
    fs::create_directories(root);
    if (c.link_to.empty()) {
      testsupport::write_file(file, text);
    } else {
      const std::string target = dir.path() + "/" + c.link_to;
      fs::create_directories(fs::path(target).parent_path());
      if (c.outside_exists) testsupport::write_file(target, text);
      fs::create_symlink(target, file);
    }
    auto snapshot = platform::block_on(workspace::load_workspace_snapshot_from_root(root, ""));
    ASSERT_FALSE(snapshot.files.empty());
    EXPECT_EQ(snapshot.files[0].name, "IDENTITY.md");
    EXPECT_EQ(snapshot.files[0].content, c.content);
    EXPECT_EQ(snapshot.prompt_context.find("planted") != std::string::npos, !c.content.empty());
    // Nothing was made where the link leads.
    if (!c.outside_exists) EXPECT_FALSE(fs::exists(dir.path() + "/" + c.link_to));
  }
}

}  // namespace
