/*
 * Runs the skill lookup against real files in temporary directories. Each test lays out a
 * workspace, and where needed a suite and a home, then checks which copy wins, what counts as
 * absent and how the prompt is put together. Lookup falls back on the process's current directory,
 * so the tests that load files set it through InDirectory to keep the result independent of where
 * they are started.
 */
#include "job/planner/skills.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/loop/async.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;

void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testsupport::write_file(path, text);
}

// Runs the test body in `dir` as the process's current directory, restoring the old one afterwards.
class InDirectory {
 public:
  // The old directory is stored before the switch, as the destructor needs it. The current
  // directory belongs to the whole process, so no other thread may rely on it meanwhile.
  explicit InDirectory(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(old_); }
  // A copy would restore the old directory a second time, at the wrong moment.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

TEST(PlannerSkills, CandidatesAndBlock) {
  testsupport::TempDir tmp;
  const std::string suite = tmp.file("suite");
  // The root lies two levels below the suite, so the product paths show that the suite is derived
  // from it.
  const std::string root = suite + "/books/b1";
  const std::string home = tmp.file("home");
  EXPECT_EQ(job::skill_file_candidates(root, std::nullopt, "a").size(), 4U);
  auto all = job::skill_file_candidates(root, home, "a");
  ASSERT_EQ(all.size(), 6U);
  EXPECT_EQ(all[0], root + "/skills/a/SKILL.md");
  EXPECT_EQ(all[2], suite + "/.ostrane/products/tarnwick/skills/a/SKILL.md");
  EXPECT_EQ(all[5], home + "/.ostrane/products/tarnwick/skills/a/skill.md");

  // Declared after tmp and so destroyed before it: the process has left the directory by the time
  // tmp goes.
  InDirectory in(tmp.path());
  // No skill file exists yet, so not even the heading appears.
  EXPECT_EQ(block_on(job::loaded_skills_prompt(root, home, {"job-planning"})), "");

  put(root + "/skills/first/SKILL.md", "---\nname: first\n---\nbody");
  // This copy must lose to the one in the workspace.
  put(suite + "/.ostrane/products/tarnwick/skills/first/SKILL.md", "product copy");
  // The last of the six candidates: home suite, lower-case file name.
  put(home + "/.ostrane/products/tarnwick/skills/homeonly/skill.md", "from home");
  put(root + "/skills/empty/SKILL.md", "");
  // Outside the workspace but below the current directory, so only the second search reaches it.
  put(tmp.file("skills/secret/SKILL.md"), "outside");
  EXPECT_EQ(
      block_on(job::loaded_skills_prompt(root, home, {"first", "missing", "homeonly", "empty", "first"})),
      "Loaded skill instructions:\n\nSkill `first`\n\n---\nname: first\n---\nbody\n\n---\n\n"
      "Skill `homeonly`\n\nfrom home\n\n---\n\nSkill `empty`\n\n\n\n---\n\n"
      "Skill `first`\n\n---\nname: first\n---\nbody");
  // Found through the current directory's skills when the workspace has none.
  EXPECT_EQ(block_on(job::load_skill_instruction_text(root, std::nullopt, "secret")), "outside");
  // One name for each way to be refused: empty, absolute, and ".." at the start, in the middle or
  // alone. Refusal comes before the file system is touched.
  for (const char* name : {"", "/etc", "../first", "a/../../secret", ".."})
    EXPECT_EQ(block_on(job::load_skill_instruction_text(root + "/skills/first", std::nullopt, name)),
              std::nullopt)
        << name;
  // A directory where the file should be counts as absent.
  std::filesystem::create_directories(root + "/skills/dir/SKILL.md");
  EXPECT_EQ(block_on(job::load_skill_instruction_text(root, std::nullopt, "dir")), std::nullopt);
}

// A skill file that is a link is followed while it stays below the directory holding "skills", and counts
// as absent when it leads out of it.
TEST(PlannerSkills, LinksLeadingOutAreAbsent) {
  testsupport::TempDir tmp;
  const std::string root = tmp.file("ws");
  put(root + "/docs/in.md", "inside");
  put(tmp.file("secret.md"), "outside");
  std::filesystem::create_directories(root + "/skills/in");
  std::filesystem::create_directories(root + "/skills/out");
  std::filesystem::create_directories(root + "/skills/rel");
  // Relative links resolve from the directory that holds them: this one ends at docs/in.md inside
  // the workspace, while the "rel" link climbs one level more and leaves it.
  std::filesystem::create_symlink("../../docs/in.md", root + "/skills/in/SKILL.md");
  std::filesystem::create_symlink(tmp.file("secret.md"), root + "/skills/out/SKILL.md");
  std::filesystem::create_symlink("../../../secret.md", root + "/skills/rel/SKILL.md");
  // Makes the current directory the root, so no second search can supply a text.
  InDirectory in(root);
  EXPECT_EQ(block_on(job::load_skill_instruction_text(root, std::nullopt, "in")), "inside");
  EXPECT_EQ(block_on(job::load_skill_instruction_text(root, std::nullopt, "out")), std::nullopt);
  EXPECT_EQ(block_on(job::load_skill_instruction_text(root, std::nullopt, "rel")), std::nullopt);
}

TEST(PlannerSkills, NoSecondSearchInTheWorkspaceItself) {
  testsupport::TempDir tmp;
  put(tmp.file("skills/x/skill.md"), "lower-case file");
  InDirectory in(tmp.path());
  // The root's trailing slash is the only difference from the current directory. The upper-case
  // candidate is tried first, then this file.
  EXPECT_EQ(block_on(job::load_skill_instruction_text(tmp.path() + "/", std::nullopt, "x")),
            "lower-case file");
  EXPECT_EQ(block_on(job::load_skill_instruction_text(tmp.path() + "/", std::nullopt, "y")), std::nullopt);
}

TEST(PlannerSkills, PreferredLine) {
  EXPECT_EQ(job::preferred_skills_prompt({}), "");
  EXPECT_EQ(job::preferred_skills_prompt({"a", "b"}), "Prefer these skills if relevant: a, b");
}

}  // namespace
