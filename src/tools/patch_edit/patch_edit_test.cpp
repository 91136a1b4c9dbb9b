/*
 * Drives the patch_edit tool through JSON arguments, as an agent would call it, and compares the
 * whole answer text. Each fixture test gets its own temporary workspace and a tool created over
 * it, so what a patch does on disk can be checked next to what the tool reports. Preview and apply
 * are run on similar patches to show where they differ: preview judges the patch text alone, while
 * apply needs the files.
 */
#include "tools/patch_edit/patch_edit.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"
#include "tools/test_support.hpp"

namespace tools::patch_edit {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testing::call;
using testing::failure_of;
using testing::text_of;

class PatchEditTest : public ::testing::Test {
 protected:
  // Without `mode` the key is left out of the arguments, which selects preview. That is not the
  // same as sending null, which the Errors test shows to be refused.
  tool::AgentResult run(const std::string& patch, std::optional<json::value> mode = std::nullopt) {
    json::object args{{"patch", patch}};
    if (mode) args["mode"] = *mode;
    return call(tool_, json::write(args));
  }

  // Must stay above `tool_`: members are initialised in declaration order, and the tool's
  // initialiser uses this path.
  testsupport::TempDir ws_;
  tool::Tool<PatchEditResult> tool_ = create(ws_.path());
};

// Well formed but without any file section: preview accepts it with a file_count of 0, apply fails
// because nothing was modified.
const std::string kEmpty = "*** Begin Patch\n*** End Patch";

TEST(PatchEditDesc, Golden) {
  EXPECT_EQ(
      testing::openai_json(create("/ws")),
      R"({"type":"function","function":{"name":"patch_edit","description":"Validate or apply a structured V4A )"
      R"(patch with an explicit preview/apply contract. Use `mode=preview` to validate a patch and report the )"
      R"(exact files that would change. Use `mode=apply` to apply the patch and get a structured change )"
      R"(report.","parameters":{"type":"object","properties":{"patch":{"type":"string","description":"V4A )"
      R"(patch content"},"mode":{"type":"string","enum":["preview","apply"],"description":"Validate only or )"
      R"(apply the patch"}},"required":["patch"]}}})");
}

TEST_F(PatchEditTest, PreviewReadsNothing) {
  // None of the files named here exist, and one path lies outside the workspace, yet the patch is
  // valid. The moved file is listed once, under its new name, so the count is 1 added + 2 modified
  // + 1 deleted = 4.
  std::string patch =
      "*** Begin Patch\n*** Add File: a.txt\n+x\n*** Update File: missing.txt\n*** Move to: "
      "moved.txt\n@@\n-q\n+r\n"
      "*** Update File: /etc/outside\n@@\n+z\n*** Delete File: gone.txt\n*** End Patch";
  EXPECT_EQ(
      text_of(run(patch)),
      R"({"mode":"Preview","patch_valid":true,"changed":false,"summary":"Patch is valid. Planned changes: 4 )"
      R"(file(s) (1 added, 2 modified, 1 deleted).","added":["a.txt"],"modified":["moved.txt","/etc/outside"],)"
      R"("deleted":["gone.txt"],"file_count":4})");
  EXPECT_FALSE(fs::exists(ws_.file("a.txt")));
  EXPECT_EQ(
      text_of(run(kEmpty, json::value("preview"))),
      R"({"mode":"Preview","patch_valid":true,"changed":false,"summary":"Patch is valid. Planned changes: 0 )"
      R"(file(s) (0 added, 0 modified, 0 deleted).","added":[],"modified":[],"deleted":[],"file_count":0})");
}

// The mode is sent as "apply\n" to show that whitespace around it is ignored.
TEST_F(PatchEditTest, ApplyReportsTheChanges) {
  testsupport::write_file(ws_.file("b.txt"), "old\n");
  EXPECT_EQ(
      text_of(run(
          "*** Begin Patch\n*** Add File: a.txt\n+x\n*** Update File: b.txt\n@@\n-old\n+new\n*** End Patch",
          json::value("apply\n"))),
      R"({"mode":"Apply","patch_valid":true,"changed":true,"summary":"Success. Updated the following )"
      R"(files:\nA a.txt\nM b.txt","added":["a.txt"],"modified":["b.txt"],"deleted":[],"file_count":2})");
  EXPECT_EQ(testsupport::read_file(ws_.file("b.txt")), "new\n");
  EXPECT_EQ(failure_of(run(kEmpty, json::value("apply"))), "Failed to apply patch: No files were modified.");
  // The patch names the file relatively, but the message carries the full path below the
  // workspace.
  EXPECT_EQ(failure_of(run("*** Begin Patch\n*** Update File: nope.txt\n@@\n+z\n*** End Patch",
                           json::value("apply"))),
            "Failed to apply patch: Failed to read file " + ws_.file("nope.txt") + ": open '" +
                ws_.file("nope.txt") + "': No such file or directory");
}

// Several rows hold two mistakes and so fix the order of the checks. A `mode` of the wrong type is
// reported before the missing `patch`, and an unparsable patch before an unknown mode. The last
// two rows show that the mode is case-sensitive and is quoted without its surrounding whitespace.
TEST_F(PatchEditTest, Errors) {
  struct Case {
    std::string args, message;
  } cases[] = {
      {"[]", "Invalid arguments: JsonDecodeError((, Expected object to deserialize Params))"},
      {"{}", "Invalid arguments: JsonDecodeError((, Missing field patch))"},
      {R"({"mode":3})", "Invalid arguments: JsonDecodeError((/mode, String::from_json: expected string))"},
      {R"({"patch":"x","mode":null})",
       "Invalid arguments: JsonDecodeError((/mode, String::from_json: expected string))"},
      {R"({"patch":[],"mode":"apply"})",
       "Invalid arguments: JsonDecodeError((/patch, String::from_json: expected string))"},
      {R"({"patch":"garbage","mode":"bogus"})",
       "Invalid patch: Patch must have at least Begin and End markers"},
      {R"({"patch":"*** Begin Patch\n*** End Patch","mode":"Apply"})",
       "Unsupported mode 'Apply'. Expected preview or apply."},
      {R"({"patch":"*** Begin Patch\n*** End Patch","mode":" dry-run\t"})",
       "Unsupported mode 'dry-run'. Expected preview or apply."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(call(tool_, c.args)), c.message) << c.args;
}

}  // namespace
}  // namespace tools::patch_edit
