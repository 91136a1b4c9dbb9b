// Every file tool refuses a symbolic link inside the workspace that leads to a file outside it, and leaves
// that file as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"
#include "tools/apply_patch/apply_patch.hpp"
#include "tools/list_files/list_files.hpp"
#include "tools/patch_edit/patch_edit.hpp"
#include "tools/read_file/read_file.hpp"
#include "tools/test_support.hpp"
#include "tools/write_to_file/write_to_file.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::failure_of;

TEST(Confinement, ALinkToAFileOutsideIsRefusedByEveryFileTool) {
  testsupport::TempDir ws, outside;
  testsupport::write_file(outside.file("secret.txt"), "secret\n");
  fs::create_symlink(outside.file("secret.txt"), ws.file("leak.txt"));
  fs::create_symlink(outside.path(), ws.file("leak-dir"));
  file::Manager manager(ws.path());
  const std::string update =
      R"(*** Begin Patch\n*** Update File: leak.txt\n@@\n-secret\n+changed\n*** End Patch)";

  EXPECT_EQ(failure_of(call(read_file::create(manager), R"({"path":"leak.txt"})")),
            "Error reading file: Path must stay inside the current workspace");
  EXPECT_NE(failure_of(call(list_files::create(manager), R"({"path":"leak-dir"})"))
                .find("Path must stay inside the current workspace"),
            std::string::npos);
  EXPECT_EQ(failure_of(call(write_to_file::create(ws.path()), R"({"path":"leak.txt","content":"x"})")),
            "Path must stay inside the current workspace: leak.txt");
  EXPECT_EQ(failure_of(call(apply_patch::create(ws.path()), R"({"patch":")" + update + R"("})")),
            "Failed to apply patch: Patch path must stay inside the current workspace: leak.txt");
  EXPECT_EQ(
      failure_of(call(patch_edit::create(ws.path()), R"({"patch":")" + update + R"(","mode":"apply"})")),
      "Failed to apply patch: Patch path must stay inside the current workspace: leak.txt");
  EXPECT_EQ(failure_of(call(apply_patch::create(ws.path()),
                            R"({"patch":"*** Begin Patch\n*** Delete File: leak.txt\n*** End Patch"})")),
            "Failed to apply patch: Patch path must stay inside the current workspace: leak.txt");

  EXPECT_EQ(testsupport::read_file(outside.file("secret.txt")), "secret\n");
  EXPECT_TRUE(fs::is_symlink(ws.file("leak.txt")));
}

}  // namespace
}  // namespace tools
