#include "job/provider_task/command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;
using platform::json::parse;
using testsupport::TempDir;

void put_manifest(const std::string& root, const std::string& text) {
  fs::create_directories(root + "/.ostrane");
  testsupport::write_file(root + "/.ostrane/resource-providers.json", text);
}

std::string entry(const std::string& name, const std::string& kind_and_caps, const std::string& metadata) {
  return R"({"name":")" + name + R"(",)" + kind_and_caps + R"(,"metadata":)" + metadata + "}";
}

std::string resolve_text(const std::string& root, std::optional<std::string> target,
                         const std::string& effective) {
  auto out = block_on(job::resolve_provider_task_command(root, std::nullopt, std::move(target), effective));
  return out.ok() ? "ok:" + out.value().provider.name : out.text();
}

TEST(ProviderTaskCommand, ContainmentIsComponentWise) {
  struct Case {
    std::string_view root, path;
    bool want;
  };
  const Case cases[] = {{"/books/a", "/books/a", true},
                        {"/books/a", "/books/a/x", true},
                        {"/books/a", "/books/ab", false},
                        {"/books/a/", "/books/a/x", true},
                        {"/books/a", "/books/a/../b", false},
                        {"/books/./a", "/books/a/x/..", true},
                        {"/", "/anything", true}};
  for (const auto& c : cases)
    EXPECT_EQ(job::path_is_within(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(ProviderTaskCommand, ResolutionByKindCapabilityAndAffinity) {
  TempDir t;
  std::string suite = t.path() + "/s";
  std::string book_b = suite + "/books/b";
  fs::create_directories(book_b + "/chapter");
  // One capable provider (by capability) among plain ones is chosen whatever its root.
  put_manifest(suite, "[" + entry("plain", R"("kind":"generic")", R"({"workspace_root":"/x"})") + "," +
                          entry("wiki-a", R"("capabilities":["read","provider.task"])",
                                R"({"workspace_root":"/elsewhere","command":"  ","args":[" run ",1]})") +
                          "]");
  auto one =
      block_on(job::resolve_provider_task_command(book_b, std::nullopt, std::nullopt, book_b + "/chapter"));
  ASSERT_TRUE(one.ok()) << one.text();
  EXPECT_EQ(one.value().provider.name, "wiki-a");
  EXPECT_EQ(one.value().program, "roza");
  EXPECT_EQ(one.value().args, std::vector<std::string>{"run"});
  EXPECT_FALSE(one.value().cwd);

  // Two capable providers: the one whose root holds the effective root wins; nested roots tie.
  put_manifest(book_b, "[" +
                           entry("wiki-b", R"("kind":"extension")",
                                 R"({"workspace_root":")" + book_b + R"(","command":"tool","cwd":"/c"})") +
                           "]");
  EXPECT_EQ(resolve_text(book_b, std::nullopt, book_b + "/chapter"), "ok:wiki-b");
  put_manifest(
      suite,
      "[" + entry("wiki-a", R"("kind":"task-provider")", R"({"workspace_root":")" + suite + R"("})") + "]");
  EXPECT_EQ(
      resolve_text(book_b, std::nullopt, book_b + "/chapter"),
      "Extension task execution requires execution_target because multiple provider targets are registered");
  EXPECT_EQ(
      resolve_text(book_b, " \t", book_b + "/chapter"),
      "Extension task execution requires execution_target because multiple provider targets are registered");

  // Named targets.
  EXPECT_EQ(resolve_text(book_b, "wiki-a", book_b), "ok:wiki-a");
  EXPECT_EQ(resolve_text(book_b, "nope ", book_b), "Unknown provider task target: nope ");
  put_manifest(suite, "[" + entry("plain", R"("kind":"generic")", R"({"workspace_root":"/x"})") + "," +
                          entry("rootless", R"("kind":"extension")", R"({"command":"tool"})") + "]");
  EXPECT_EQ(resolve_text(book_b, "plain", book_b),
            "Execution target plain does not expose extension task capability");
  EXPECT_EQ(resolve_text(book_b, "rootless", book_b),
            "Extension task target rootless is missing metadata.workspace_root");

  // A target registered only at the metadata workspace root is found by the second lookup.
  std::string other = t.path() + "/other";
  fs::create_directories(other);
  EXPECT_EQ(resolve_text(other, "wiki-b", book_b), "ok:wiki-b");
  EXPECT_EQ(resolve_text(other, std::nullopt, other),
            "Extension task execution requires execution_target or exactly one registered provider target");
}

TEST(ProviderTaskCommand, EmbeddedCommandsArePinnedToTheRegistry) {
  TempDir t;
  std::string book = t.path() + "/books/a";
  fs::create_directories(book);
  put_manifest(t.path(),
               "[" +
                   entry("wiki-book", R"("kind":"extension")",
                         R"({"workspace_root":")" + book + R"(","command":"tool","args":["run"]})") +
                   "," + entry("second", R"("kind":"extension")", R"({"workspace_root":"/elsewhere"})") +
                   "]");
  auto metadata_for = [&](const std::string& program) {
    return parse(R"({"provider_command":{"provider_name":"wiki-book","command":")" + program +
                 R"(","args":["run"],"task_args_prefix":["site"],"cwd":null,"workspace_root":")" + book +
                 R"("}})");
  };

  // Pure reading of the object.
  auto embedded = job::embedded_provider_task_command(metadata_for("tool"), std::nullopt);
  ASSERT_TRUE(embedded);
  EXPECT_EQ(platform::json::write(embedded->provider.metadata),
            R"({"command":"tool","args":["run"],"task_args_prefix":["site"],"cwd":null,"workspace_root":")" +
                book + R"("})");
  EXPECT_FALSE(job::embedded_provider_task_command(metadata_for("tool"), "other"));
  EXPECT_TRUE(job::embedded_provider_task_command(metadata_for("tool"), " "));
  EXPECT_FALSE(job::embedded_provider_task_command(
      parse(R"({"provider_command":{"provider_name":"wiki-book","workspace_root":" "}})"), std::nullopt));
  EXPECT_FALSE(job::embedded_provider_task_command(
      parse(R"({"step_metadata":{"provider_command":{"provider_name":"w","workspace_root":"/w"}}})"),
      std::nullopt));

  // Two capable providers and no target: the embedded command pins the registered one...
  std::string outside = t.path() + "/outside";
  fs::create_directories(outside);
  auto pinned = block_on(job::command_for_step(outside, std::nullopt, std::nullopt, metadata_for("tool")));
  ASSERT_TRUE(pinned.ok()) << pinned.text();
  EXPECT_EQ(pinned.value().program, "tool");
  // ...but one naming another program is refused.
  auto other_program =
      block_on(job::command_for_step(outside, std::nullopt, std::nullopt, metadata_for("/bin/sh")));
  ASSERT_FALSE(other_program.ok());
  EXPECT_EQ(other_program.text(), "Unknown provider task target: wiki-book");
  // Without an embedded command the resolution message stands.
  auto none = block_on(job::command_for_step(outside, std::nullopt, std::nullopt, parse("{}")));
  EXPECT_EQ(
      none.text(),
      "Extension task execution requires execution_target because multiple provider targets are registered");
}

}  // namespace
