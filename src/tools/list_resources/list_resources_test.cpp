/*
 * Runs the tool on temporary directories and checks what a caller sees: URIs, limits, fallbacks
 * and error texts. The first test feeds the listed file URIs to the read_resource tool, so the two
 * tools must agree on how a URI names a file.
 */
#include "tools/list_resources/list_resources.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/run.hpp"
#include "tools/read_resource/read_resource.hpp"
#include "tools/test_support.hpp"

namespace tools::list_resources {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testing::result_or_message;
using testsupport::TempDir;

TEST(ListResources, FilesReadBackThroughReadResource) {
  TempDir t;
  // Makes Git skip the system-wide configuration; it stays set for the rest of the process.
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // Resolves links in the temporary path, so that both tools work from the real directory.
  std::string root = fs::canonical(t.path()).string();
  fs::create_directories(root + "/docs/sub");
  testsupport::write_file(root + "/a.txt", "A");
  testsupport::write_file(root + "/docs/sub/b.md", "B");
  testsupport::write_file(root + "/.hidden", "H");
  auto list = create(root, root);
  // The limit 2.9 is cut to 2, and the URI carries "docs" in front of the match.
  EXPECT_EQ(
      result_or_message(list, R"({"kind":"file","path":"docs","max_results":2.9})"),
      R"({"resources":[{"uri":"file://docs/sub/b.md","kind":"File","title":"docs/sub/b.md","description":"Workspace file resource","metadata":{"path":"docs/sub/b.md"}}],"total_resources":1,"truncated":false})");
  // Both arguments have the wrong type and fall back: the limit to 100, hidden files to off. That
  // leaves ".hidden" out and two files in.
  auto all = platform::block_on(
      list.call(json::parse(R"({"kind":"file","max_results":"5","include_hidden":"yes"})")));
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_EQ(all.value().total_resources, 2);
  auto read = read_resource::create(root, root);
  for (const auto& r : all.value().resources) {
    auto got = platform::block_on(read.call(json::value(json::object{{"uri", r.uri}})));
    EXPECT_TRUE(got.ok()) << r.uri << ": " << got.message();
  }
}

TEST(ListResources, ArgumentsLimitsAndErrors) {
  TempDir t;
  std::string root = t.path();
  fs::create_directories(root + "/.ostrane");
  testsupport::write_file(root + "/.ostrane/resource-providers.json",
                          R"([{"name":"a","endpoint":"http://e"},{"name":"b"},{"name":"c"}])");
  auto list = create(root, root);
  // An array has no "kind" member, so it is answered like a missing one.
  EXPECT_EQ(result_or_message(list, "[]"), "Error: 'kind' parameter is required");
  EXPECT_EQ(result_or_message(list, R"({"kind":"File"})"), "Error: unsupported resource kind 'File'");
  // Three providers with a limit of 2: the total stays 3 and the list is cut.
  auto providers = platform::block_on(list.call(json::parse(R"({"kind":"provider","max_results":2})")));
  ASSERT_TRUE(providers.ok());
  EXPECT_EQ(providers.value().total_resources, 3);
  EXPECT_TRUE(providers.value().truncated);
  EXPECT_EQ(
      json::write(providers.value().resources[0].metadata),
      R"({"name":"a","kind":"generic","endpoint":["http://e"],"docs_uri":null,"capabilities":[],"metadata":{}})");
  // The root is not a Git repository, so listing worktrees fails. rfind with position 0 tests only
  // the start of the message.
  EXPECT_EQ(result_or_message(list, R"({"kind":"worktree"})").rfind("Error listing resources: ", 0), 0u);
  // "Failure(" shows that the glob tool's error was thrown again as a platform::Failure.
  EXPECT_EQ(result_or_message(list, R"({"kind":"file","path":"nope"})")
                .rfind("Error listing resources: Failure(", 0),
            0u);
}

}  // namespace
}  // namespace tools::list_resources
