/*
 * Runs the read_resource tool on JSON arguments and compares the answer, or the error text, that
 * comes back as one string. Each test builds its files in a temporary directory and creates a tool
 * with that directory as both root and home. Successful reads are checked against the written
 * JSON, failures against their message or its beginning.
 */
#include "tools/read_resource/read_resource.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "tools/test_support.hpp"

namespace tools::read_resource {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testing::result_or_message;
using testsupport::TempDir;

TEST(ReadResource, FilesInsideTheRootOnly) {
  TempDir t, outside;
  // A canonical path has no symlinks in it, so the same string can stand in the expected resolved
  // paths even when the temporary directory is itself reached through a link.
  std::string root = fs::canonical(t.path()).string();
  testsupport::write_file(root + "/notes.txt", std::string(150, 'n') + "   tail");
  testsupport::write_file(outside.path() + "/secret.txt", "secret");
  // The link's own name lies inside the root and its target outside, so the refusal below holds
  // only if the check follows the link.
  fs::create_symlink(outside.path() + "/secret.txt", root + "/link.txt");
  fs::create_directories(root + "/.ostrane/products/tarnwick/credentials");
  // This file does lie under the root, yet reading it must fail with the same message as a path
  // outside.
  testsupport::write_file(root + "/.ostrane/products/tarnwick/credentials/codex-credentials.json", "{}");
  auto tool = create(root, root);
  // The file is 157 characters: 150 letters, three spaces and four more letters. A limit of 152
  // ends after the second space, and the expected text has 150 letters, so blanks left at the cut
  // are dropped while truncated stays true.
  EXPECT_EQ(result_or_message(tool, R"({"uri":"file://notes.txt","max_chars":152})"),
            R"({"uri":"file://notes.txt","resolved_uri":"file://)" + root +
                R"(/notes.txt","kind":"File","text":")" + std::string(150, 'n') +
                R"(","truncated":true,"content_type":"text/plain","metadata":{"path":")" + root +
                R"(/notes.txt"}})");
  for (const std::string& uri :
       {std::string("file://link.txt"), std::string("file://../x"),
        "file://" + outside.path() + "/secret.txt",
        std::string("file://.ostrane/products/tarnwick/credentials/codex-credentials.json")})
    EXPECT_EQ(result_or_message(tool, R"({"uri":")" + uri + R"("})")
                  .find("Error reading resource: Failure(File resource is outside the root: "),
              0u)
        << uri;
  EXPECT_EQ(result_or_message(tool, R"({"uri":"file://missing.txt"})"),
            "Error reading resource: Failure(File resource does not exist: " + root + "/missing.txt)");
}

// Only the start of a long file is read, cut where a character ends, and the answer still says it is cut.
TEST(ReadResource, ALongFileIsReadOnlyAsFarAsTheAnswerReaches) {
  TempDir t;
  std::string root = fs::canonical(t.path()).string();
  auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string content;
    std::string text;
    bool truncated;
  };
  // max_chars counts UTF-16 units, not bytes: 100 euro signs take 300 bytes and still fit a limit
  // of 100, while an emoji counts as two, so 50 of them fill it. The invalid byte in the last case
  // sits at offset 5000, beyond what is read.
  const std::vector<Case> cases = {
      {repeat("\u20ac", 100), repeat("\u20ac", 100), false},         // three bytes a character, just fitting
      {repeat("\u20ac", 5000), repeat("\u20ac", 100), true},         // read past the answer, cut inside one
      {repeat("\U0001F600", 5000), repeat("\U0001F600", 50), true},  // two units a character
      {repeat("a", 5000) + "\xFF", repeat("a", 100), true},          // what is never read is never judged
  };
  auto tool = create(root, root);
  for (const auto& c : cases) {
    testsupport::write_file(root + "/long.txt", c.content);
    auto answer = json::parse(result_or_message(tool, R"({"uri":"file://long.txt","max_chars":100})"));
    EXPECT_EQ(answer.at("text"), json::value(c.text)) << c.content.substr(0, 20);
    EXPECT_EQ(answer.at("truncated"), json::value(c.truncated)) << c.content.substr(0, 20);
  }
}

TEST(ReadResource, UriGrammarAndArguments) {
  TempDir t;
  auto tool = create(t.path(), t.path());
  struct Case {
    std::string args, message;
  };
  // A payload of blanks counts as empty, and a uri that is not a string gets the same message as a
  // missing one.
  const Case cases[] = {
      {"{}", "Error: 'uri' parameter is required"},
      {R"({"uri":5})", "Error: 'uri' parameter is required"},
      {R"({"uri":"http://x"})",
       "Error reading resource: Failure(Unsupported resource URI. Expected file://, skill://, worktree://, "
       "or provider://)"},
      {R"({"uri":"file://  "})", "Error reading resource: Failure(file:// URI must include a path)"},
      {R"({"uri":"skill:// "})", "Error reading resource: Failure(skill:// URI must include a skill name)"},
      {R"({"uri":"worktree://"})",
       "Error reading resource: Failure(worktree:// URI must include a worktree key)"},
      {R"({"uri":"provider://"})",
       "Error reading resource: Failure(provider:// URI must include a provider name)"},
      {R"({"uri":"provider://none"})", "Error reading resource: Failure(Provider resource not found: none)"},
      {R"({"uri":"skill://none"})", "Error reading resource: Failure(Skill resource not found: none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_or_message(tool, c.args), c.message) << c.args;
  // Just the beginning is compared, since the rest is the reason the listing failed; rfind from
  // position 0 can match nowhere but there.
  EXPECT_EQ(result_or_message(tool, R"({"uri":"worktree://x"})")
                .rfind("Error reading resource: Failure(failed to list worktrees: ", 0),
            0u);
}

TEST(ReadResource, ProvidersAndSkills) {
  TempDir t;
  std::string root = t.path();
  fs::create_directories(root + "/.ostrane");
  // The endpoint is present but blank and comes back as [""], while the absent docs_uri comes back
  // as null. An absent kind becomes generic and an absent description an empty string.
  testsupport::write_file(
      root + "/.ostrane/resource-providers.json",
      R"([{"name":"slides-main","title":"Slides","endpoint":"  ","capabilities":["read","list"]}])");
  fs::create_directories(root + "/.ostrane/products/tarnwick/skills/job-planning");
  testsupport::write_file(root + "/.ostrane/products/tarnwick/skills/job-planning/SKILL.md",
                          "---\nname: job-planning\ndescription: Plans jobs\nmetadata:\n  a: 1\n---\nBody\n");
  auto tool = create(root, root);
  // The uri is echoed with its blanks, while resolved_uri has the trimmed name.
  EXPECT_EQ(
      result_or_message(tool, R"({"uri":"provider:// slides-main "})"),
      R"({"uri":"provider:// slides-main ","resolved_uri":"provider://slides-main","kind":"Provider",)"
      R"("text":"Provider: Slides\nName: slides-main\nKind: generic\nDescription: \nCapabilities: read, list",)"
      R"("truncated":false,"content_type":"application/json","metadata":{"name":"slides-main","title":"Slides",)"
      R"("description":"","kind":"generic","endpoint":[""],"docs_uri":null,"capabilities":["read","list"],"metadata":{}}})");
  std::string skill = result_or_message(tool, R"({"uri":"skill://job-planning"})");
  EXPECT_NE(skill.find(R"("kind":"Skill")"), std::string::npos) << skill;
  EXPECT_NE(skill.find(R"("metadata":[{"a":1}])"), std::string::npos) << skill;
  EXPECT_NE(skill.find("Body"), std::string::npos);
}

}  // namespace
}  // namespace tools::read_resource
