/*
 * Checks skill parsing, the loader that gathers skills from several directories, and the built-in
 * assets, mostly by comparing exact messages, log lines and prompt text. The parser tests work on
 * strings alone. The loader tests share a fixture with a home and a project tree: a test plants
 * files, builds a Loader on the capturing logger, drives the load to its end with block_on, then
 * reads back skills() and the captured lines. Captured lines pile up across loaders within one
 * test until log_.clear(), so line counts depend on that call. Rewording a message in the parser
 * or loader means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "internal/yamd/yaml.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "skills/loader.hpp"
#include "skills/system_assets.hpp"
#include "skills/system_assets_data.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/read_bounds.hpp"
namespace fs = std::filesystem;
using platform::block_on;
using testsupport::TempDir;

namespace {

// `extra` lands inside the front matter, just before the closing fence, so it must consist of
// whole lines ending in a line feed. Values go in unquoted; a caller who needs YAML quoting
// supplies it, as "''" does for an empty string.
std::string skill_text(const std::string& name, const std::string& description,
                       const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: " + description + "\n" + extra + "---\n\n# Body\n";
}

// The message of the failure parse_skill_from_content raises, or "" when it succeeds.
std::string failure_of(const std::string& content, const std::string& dir) {
  // The "yaml: " prefix keeps a front matter that does not parse apart from one that breaks a
  // skill rule. Other exception types are not caught and fail the test.
  try {
    skills::parse_skill_from_content(content, dir, "/loc/SKILL.md");
  } catch (const skills::SkillFormatError& e) {
    return e.message();
  } catch (const internal::yamd::YamlError& e) {
    return "yaml: " + e.text();
  }
  return "";
}

TEST(SkillFile, ValidationMessages) {
  // Each pair sits on the two sides of a limit: 64 passes and 65 fails, 1024 passes and 1025
  // fails.
  const std::string d64(64, 'a'), d65(65, 'a');
  const std::string desc1024(1024, 'x'), desc1025(1025, 'x');
  // One code unit per "é" (two UTF-8 bytes): the limit counts UTF-16 units.
  std::string e64;
  // The result is 128 bytes long but 64 units, so a limit taken from size() would reject it and
  // fail its case below.
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";
  // An empty `message` stands for success, matching what failure_of returns. `dir` has to equal
  // the name in `content`, unless it is empty or the case fails on the name before the comparison
  // or through it.
  struct Case {
    std::string content, dir, message;
  } cases[] = {
      {skill_text("my-skill", "Does things"), "my-skill", ""},
      {skill_text("my-skill", "Does things"), "other", "Directory name must match skill name"},
      {skill_text("my-skill", "Does things"), "", ""},  // no directory name: no comparison
      {skill_text(d64, "d"), d64, ""},
      {skill_text(d65, "d"), d65, "Skill name exceeds 64 character limit"},
      {skill_text(e64, "d"), e64, ""},
      {skill_text("-lead", "d"), "-lead", "Skill name cannot start or end with a hyphen"},
      {skill_text("trail-", "d"), "trail-", "Skill name cannot start or end with a hyphen"},
      {skill_text("two--hyphens", "d"), "two--hyphens", "Skill name cannot contain consecutive hyphens"},
      {skill_text("Up.per_9 x", "d"), "Up.per_9 x", ""},
      {skill_text("''", "d"), "", "Field 'name' must be a non-empty string"},
      {skill_text("s", desc1024), "s", ""},
      {skill_text("s", desc1025), "s", "Description exceeds 1024 character limit"},
      {skill_text("s", "''"), "s", "Field 'description' must be a non-empty string"},
      {skill_text("s", "'   '"), "s", ""},  // not trimmed
      {"---\ndescription: d\n---\n", "s", "Missing field 'name'"},
      {"---\nname:\ndescription: d\n---\n", "s", "Field 'name' must be a string, got null"},
      {"---\nname: 12\ndescription: d\n---\n", "s", "Field 'name' must be a string, got 12"},
      {"---\nname: s\n---\n", "s", "Missing field 'description'"},
      {"---\nname: s\ndescription: [a, 1]\n---\n", "s",
       "Field 'description' must be a string, got [\"a\",1]"},
      {"no front matter at all\n", "s", "Missing field 'name'"},
      {skill_text("s", "d", "allowed-tools: 42\n"), "s",
       "Field 'allowed-tools' must be a space-delimited string or array of strings, got 42"},
      {skill_text("s", "d", "allowed-tools: [read, 1]\n"), "s",
       "Field 'allowed-tools' must be a space-delimited string or array of strings, got [\"read\",1]"},
      {"---\nname: s\nname: t\ndescription: d\n---\n", "s",
       "yaml: YAML error at line 3, column 1: duplicate mapping key 'name'"},
  };
  // The first 80 bytes of the content identify a failing case without printing a description of a
  // thousand characters.
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.content, c.dir), c.message) << c.content.substr(0, 80);
}

TEST(SkillFile, OptionalFields) {
  auto s = skills::parse_skill_from_content(
      skill_text("s", "d",
                 "license: MIT\ncompatibility: 7\nallowed-tools: read  write\nmetadata: {a: [1]}\n"),
      "s", "/x/SKILL.md");
  EXPECT_EQ(s.license, "MIT");
  EXPECT_EQ(s.compatibility, std::nullopt);  // not text: absent, no failure
  // Two spaces in a row leave an empty entry between the names: the split does not merge
  // separators.
  EXPECT_EQ(s.allowed_tools, (std::vector<std::string>{"read", "", "write"}));
  EXPECT_EQ(platform::json::write(*s.metadata), R"({"a":[1]})");
  EXPECT_EQ(s.location, "/x/SKILL.md");

  auto list =
      skills::parse_skill_from_content(skill_text("s", "d", "allowed-tools: [read, write]\n"), "s", "l");
  EXPECT_EQ(list.allowed_tools, (std::vector<std::string>{"read", "write"}));
  auto plain = skills::parse_skill_from_content(skill_text("s", "d"), "s", "l");
  EXPECT_TRUE(plain.allowed_tools.empty());
  EXPECT_FALSE(plain.metadata.has_value());
  EXPECT_FALSE(plain.license.has_value());

  // The single quotes inside the message stay as they are in both forms, since JSON string
  // escaping leaves them alone.
  skills::SkillFormatError e("Missing field 'name'");
  EXPECT_EQ(platform::json::write(e.to_json()), R"(["SkillFormatError","Missing field 'name'"])");
  EXPECT_EQ(e.debug(), R"(SkillFormatError("Missing field 'name'"))");
}

// A home and a project tree in temporary directories.
class SkillsLoaderTest : public ::testing::Test {
 protected:
  // Temporary directories may be reached through a symbolic link, while the loader reports
  // resolved paths. Resolving both roots first lets the tests build expected paths by plain
  // concatenation.
  void SetUp() override {
    home_ = fs::canonical(home_dir_.path()).string();
    work_ = fs::canonical(work_dir_.path()).string();
  }
  // `name` serves as both the folder name and the front matter name, so a mismatch has to be
  // written separately. Calling it again with the same name and file replaces the text, which is
  // how a test changes a skill between two loads.
  static void add_skill(const std::string& dir, const std::string& name, const std::string& description,
                        const std::string& file = "SKILL.md") {
    fs::create_directories(skills::tarnwick_skills_root(dir) + "/" + name);
    testsupport::write_file(skills::tarnwick_skills_root(dir) + "/" + name + "/" + file,
                            skill_text(name, description));
  }
  // Runs a full load and returns "name=description" in the loader's own iteration order, so
  // comparing the result checks the order as well as the content.
  std::vector<std::string> loaded(skills::Loader& loader) {
    block_on(loader.load());
    std::vector<std::string> out;
    for (const auto& s : loader.skills()) out.push_back(s.name + "=" + s.description);
    return out;
  }
  // Keeps just the lines that announce a scan, in log order. They show which directories were
  // visited and when, including those that yielded no skill.
  std::vector<std::string> scans() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines())
      if (line.rfind("Info: Loading skills from directory '", 0) == 0) out.push_back(line);
    return out;
  }

  // gtest builds a new fixture object for each test, so trees and captured lines do not carry over
  // from one test to the next.
  TempDir home_dir_, work_dir_;
  std::string home_, work_;
  testsupport::LogCapture log_;
};

// Scans go from the system skills to the home, then from the repository root down to the working
// directory. A name met again replaces the earlier entry but keeps its place: "shared" enters from
// the home, is replaced from the repository and again from the project, and still stands second.
// It precedes "home-only" because folders within one directory come shorter name first.
TEST_F(SkillsLoaderTest, LoadOrderRunsFromSystemSkillsToTheWorkingDirectory) {
  const std::string repo = work_ + "/repo", mid = repo + "/mid", project = mid + "/project";
  fs::create_directories(project);
  // An empty `.git` folder is enough to mark the top of the chain. The walk upwards stops here,
  // which is why "above-repo" in the parent directory is not loaded.
  fs::create_directories(repo + "/.git");
  add_skill(home_, "shared", "from home");
  add_skill(home_, "home-only", "home");
  add_skill(repo, "shared", "from repo");
  add_skill(repo, "repo-only", "repo");
  add_skill(mid, "mid-only", "mid");
  add_skill(project, "shared", "from project");
  add_skill(project, "zz-project", "project");
  add_skill(work_, "above-repo", "never read");

  skills::Loader loader(home_, project, log_.logger());
  EXPECT_EQ(loaded(loader),
            (std::vector<std::string>{"didaror-agent-guide=" + loader.skills().begin()->description,
                                      "shared=from project", "home-only=home", "repo-only=repo",
                                      "mid-only=mid", "zz-project=project"}));
  EXPECT_EQ(scans(),
            (std::vector<std::string>{
                "Info: Loading skills from directory '" + skills::system_skills_root(home_) + "'...",
                "Info: Loading skills from directory '" + skills::tarnwick_skills_root(home_) + "'...",
                "Info: Loading skills from directory '" + skills::tarnwick_skills_root(repo) + "'...",
                "Info: Loading skills from directory '" + skills::tarnwick_skills_root(mid) + "'...",
                "Info: Loading skills from directory '" + skills::tarnwick_skills_root(project) + "'..."}));
  // The location must point into the project, which shows that the later copy replaced the whole
  // entry and not the description alone.
  const skills::Skill* shared = loader.skills().find("shared");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->location, skills::tarnwick_skills_root(project) + "/shared/SKILL.md");

  // Every load starts afresh: a removed skill is gone, a changed one changes.
  fs::remove_all(skills::tarnwick_skills_root(mid));
  add_skill(repo, "repo-only", "changed");
  // Five are left because "mid-only" went with its directory. Index 3 is "repo-only", after the
  // built-in guide, "shared" and "home-only".
  auto again = loaded(loader);
  EXPECT_EQ(again.size(), 5u);
  EXPECT_EQ(again[3], "repo-only=changed");
}

// With the home as working directory, the home's skills folder is scanned once rather than twice:
// the guide and "mine" make two skills from two scans. A working directory without a repository
// adds itself alone, which makes three scans.
TEST_F(SkillsLoaderTest, HomeOutsideARepositoryIsReadOnceAndAProjectDirectoryAlone) {
  add_skill(home_, "mine", "m");
  skills::Loader at_home(home_, home_, log_.logger());
  EXPECT_EQ(loaded(at_home).size(), 2u);
  EXPECT_EQ(scans().size(), 2u);  // system and home; the chain is empty

  // Without this, the two scans of the first loader would be counted as well and the last check
  // would see five.
  log_.clear();
  add_skill(work_, "proj", "p");
  skills::Loader elsewhere(home_, work_, log_.logger());
  EXPECT_EQ(loaded(elsewhere).back(), "proj=p");
  EXPECT_EQ(scans().size(), 3u);
}

// Some entries are passed over with a record and some silently. `.git` gives an Error, "broken"
// and "wrong-dir" give a Warn, while `.system`, the loose file and the linked folder leave no
// line. With the opening line and the two loaded skills that makes six.
TEST_F(SkillsLoaderTest, ScanSkipsWhatIsNotASkillWithItsRecord) {
  const std::string dir = skills::tarnwick_skills_root(work_);
  add_skill(work_, "lower", "from skill.md", "skill.md");
  add_skill(work_, "both", "upper wins");
  testsupport::write_file(dir + "/both/skill.md", skill_text("both", "lower loses"));
  fs::create_directories(dir + "/.git");
  fs::create_directories(dir + "/.system/hidden");
  testsupport::write_file(dir + "/.system/hidden/SKILL.md", skill_text("hidden", "h"));
  add_skill(work_, "wrong-dir", "d");
  // Replaces the file add_skill just wrote, so that the folder is called "wrong-dir" while the
  // front matter says "other-name".
  testsupport::write_file(dir + "/wrong-dir/SKILL.md", skill_text("other-name", "d"));
  fs::create_directories(dir + "/broken");
  testsupport::write_file(dir + "/broken/SKILL.md", "---\nname: [\n---\n");
  testsupport::write_file(dir + "/loose-file.md", skill_text("loose-file", "d"));
  // The target is a valid skill folder, so its absence from the log shows that a linked folder is
  // not followed. A linked SKILL.md inside a real folder is, as the location test checks.
  fs::create_symlink(dir + "/lower", dir + "/linked");

  skills::Loader loader(home_, work_, log_.logger());
  // Scans one directory directly instead of calling load(), which keeps the built-in skill out of
  // the result and the system and home scans out of the log.
  block_on(loader.load_skills_from_directory(dir));
  std::vector<std::string> names;
  for (const auto& s : loader.skills()) names.push_back(s.name + "=" + s.description);
  EXPECT_EQ(names, (std::vector<std::string>{"both=upper wins", "lower=from skill.md"}));
  auto lines = log_.lines();
  // An ASSERT, because the indexed reads below would run past the end of a shorter list. The lines
  // follow the folder names by length first, then alphabetically: ".git", "both", "lower",
  // "broken", "wrong-dir".
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Info: Loading skills from directory '" + dir + "'...");
  EXPECT_EQ(lines[1], "Error: Missing SKILL.md in skill directory '" + dir + "/.git', skipping.");
  EXPECT_EQ(lines[2], "Info: Loaded skill 'both' from '" + dir + "/both'.");
  EXPECT_EQ(lines[3], "Info: Loaded skill 'lower' from '" + dir + "/lower'.");
  EXPECT_EQ(lines[4],
            "Warn: Failed to parse skill in '" + dir +
                "/broken': YAML error at line 3, column 1: end of sequence flow not found, skipping.");
  EXPECT_EQ(lines[5], "Warn: Failed to parse skill in '" + dir +
                          "/wrong-dir': Directory name must match skill name, skipping.");

  log_.clear();
  // A missing directory is an ordinary case: it leaves a single Debug line, without the opening
  // Info line, and no exception.
  block_on(loader.load_skills_from_directory(work_ + "/missing"));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"Debug: Skills directory '" + work_ +
                                                   "/missing' does not exist, skipping."});
}

TEST_F(SkillsLoaderTest, LocationIsTheResolvedSkillFile) {
  // The skill file is a link to a file elsewhere, and the project is reached through a linked directory.
  const std::string elsewhere = work_ + "/elsewhere";
  fs::create_directories(elsewhere);
  testsupport::write_file(elsewhere + "/real.md", skill_text("linked", "d"));
  fs::create_directories(work_ + "/project");
  fs::create_symlink(work_ + "/project", work_ + "/via");
  const std::string dir = skills::tarnwick_skills_root(work_ + "/project");
  fs::create_directories(dir + "/linked");
  fs::create_symlink(elsewhere + "/real.md", dir + "/linked/SKILL.md");
  add_skill(work_ + "/project", "plain", "d");

  skills::Loader loader(home_, work_ + "/via", log_.logger());
  block_on(loader.load());
  ASSERT_NE(loader.skills().find("linked"), nullptr);
  // The location follows the link to a file outside the skills folder. The name is still checked
  // against the folder "linked" that holds the link; measured against "elsewhere", the parent of
  // the target, it would fail.
  EXPECT_EQ(loader.skills().find("linked")->location, elsewhere + "/real.md");
  EXPECT_EQ(loader.skills().find("plain")->location, dir + "/plain/SKILL.md");
  // Scanning directly through the linked path must give the same resolved location as load() does.
  block_on(loader.load_skills_from_directory(skills::tarnwick_skills_root(work_ + "/via")));
  EXPECT_EQ(loader.skills().find("plain")->location, dir + "/plain/SKILL.md");
}

TEST_F(SkillsLoaderTest, AFileWhereTheSkillsFolderShouldBeIsLeftAloneInOneLine) {
  // The skills folder itself, and `.ostrane` on its way, as a file or a FIFO: the load goes on without it.
  for (const std::string& odd : {skills::tarnwick_skills_root(work_), work_ + "/.ostrane"}) {
    SCOPED_TRACE(odd);
    // The second round needs `.ostrane` itself to be a file, but the first round left it as a
    // folder, so it has to go before anything is written.
    fs::remove_all(work_ + "/.ostrane");
    fs::create_directories(fs::path(odd).parent_path());
    testsupport::write_file(odd, "not a directory");
    skills::Loader loader(home_, work_, log_.logger());
    block_on(loader.load());
    EXPECT_EQ(loader.skills().size(), 1u);  // the home's skills stay
    // The line names two paths: `odd` is the entry that blocks the way, and the other is the
    // skills folder that cannot be reached. They are the same in the first round and differ in the
    // second.
    const std::string line = "Warn: " + odd + " is left alone: it is not a folder; the skills in '" +
                             skills::tarnwick_skills_root(work_) + "' are not loaded.";
    const auto lines = log_.lines();
    // The log is not cleared between the rounds, yet the count stays at 1 because `odd` makes each
    // round's line different.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << ::testing::PrintToString(lines);
  }
}

// Plain reading would not end well for these files: opening a FIFO waits for a writer, `/dev/zero`
// has no end, and the third is far too large to hold. The test therefore also shows that the load
// finishes.
TEST_F(SkillsLoaderTest, APlantedSkillFileIsLeftAloneWithItsReason) {
  const std::string dir = skills::tarnwick_skills_root(work_);
  // `plant` receives the full path of the SKILL.md it must create, inside a folder that already
  // exists. `reason` is the part of the warning between the colon and ", skipping.".
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, "not a regular file"},
      {"zero", [](const std::string& f) { fs::create_symlink("/dev/zero", f); }, "not a regular file"},
      {"huge",
       [](const std::string& f) {
         testsupport::write_file(f, "");
         // Stretches the empty file to 10 * 2^30 bytes without writing them; file systems with
         // sparse files store next to nothing. The shift is done in uintmax_t because the value
         // does not fit a 32-bit int.
         fs::resize_file(f, std::uintmax_t{10} << 30);
       },
       "larger than " + std::to_string(trelmont::fsx::bounds::kSkillFileBytes) + " bytes"},
  };
  for (const Case& c : cases) {
    fs::create_directories(dir + "/" + c.name);
    c.plant(dir + "/" + c.name + "/SKILL.md");
  }
  // A proper skill beside the odd ones shows that the scan carries on past each of them.
  add_skill(work_, "plain", "d");
  skills::Loader loader(home_, work_, log_.logger());
  block_on(loader.load());
  EXPECT_NE(loader.skills().find("plain"), nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(loader.skills().find(c.name), nullptr) << c.name;
    const std::string line =
        "Warn: Skill file '" + dir + "/" + c.name + "/SKILL.md' is left alone: " + c.reason + ", skipping.";
    const auto lines = log_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << ::testing::PrintToString(lines);
  }
}

TEST_F(SkillsLoaderTest, PromptBlockByteForByte) {
  const std::string preamble(skills::skills_preamble());
  // These two figures pin the preamble. The expected block below is built from the same function,
  // so an edit to the text would otherwise go unnoticed.
  EXPECT_EQ(platform::utf::utf16_length(preamble), 1531u);
  EXPECT_EQ(std::count(preamble.begin(), preamble.end(), '\n'), 48);

  add_skill(work_, "tricky", "\"Use <b> & more\\nsecond line\"");  // a YAML escape: a real line feed
  skills::Loader loader(home_, work_, log_.logger());
  std::vector<ai::Message> messages{ai::Message::user("hi"), ai::Message::system("You are helpful."),
                                    ai::Message::system("Second")};
  // A copy to compare with, since apply() changes the vector in place.
  const auto original = messages;
  loader.apply(messages);  // nothing loaded yet: unchanged
  EXPECT_TRUE(messages == original);

  block_on(loader.load_and_apply(messages));
  const skills::Skill& guide = *loader.skills().begin();
  EXPECT_EQ(guide.name, "didaror-agent-guide");
  EXPECT_EQ(guide.location, skills::system_skills_root(home_) + "/didaror-agent-guide/SKILL.md");
  // The description is inserted as it stands: `<b> &` is not escaped and the line feed stays, so
  // its second line starts without indentation. No line feed follows the closing tag.
  const std::string block = preamble + "<available_skills>\n" +
                            "  <skill>\n    <name>didaror-agent-guide</name>\n    <description>" +
                            guide.description + "</description>\n    <location>" + guide.location +
                            "</location>\n  </skill>\n" +
                            "  <skill>\n    <name>tricky</name>\n"
                            "    <description>Use <b> & more\nsecond line</description>\n    <location>" +
                            skills::tarnwick_skills_root(work_) +
                            "/tricky/SKILL.md</location>\n  </skill>\n" + "</available_skills>";
  EXPECT_EQ(loader.format_prompt(), block);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[0] == original[0]);
  EXPECT_TRUE(messages[1].kind == ai::Message::Kind::System);
  // The block is appended after a blank line to the first system message, even though that message
  // is not at the front of the list.
  EXPECT_EQ(messages[1].text, "You are helpful.\n\n" + block);
  EXPECT_TRUE(messages[2] == original[2]);  // only the first system message

  // Without a system message, a new one holding the block alone is put at the front, so two
  // messages become three and the user's moves to index 1.
  std::vector<ai::Message> bare{ai::Message::user("a"), ai::Message::assistant("b")};
  loader.apply(bare);
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_TRUE(bare[0].kind == ai::Message::Kind::System);
  EXPECT_EQ(bare[0].text, block);
  EXPECT_TRUE(bare[1] == ai::Message::user("a"));
}

TEST_F(SkillsLoaderTest, BuiltInSkillAloneOnAFreshHome) {
  skills::Loader loader(home_, home_, log_.logger());
  block_on(loader.load());
  ASSERT_EQ(loader.skills().size(), 1u);
  const std::string block = loader.format_prompt();
  std::size_t entries = 0;
  // Counts opening tags: the brackets keep `</skill>` and `<available_skills>` from matching. A
  // literal `<skill>` in the preamble would be counted too.
  for (auto at = block.find("<skill>"); at != std::string::npos; at = block.find("<skill>", at + 1))
    ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_NE(block.find("<name>didaror-agent-guide</name>"), std::string::npos);
  // Loading also leaves a marker file in the system skills folder, holding the fingerprint and one
  // line feed.
  EXPECT_EQ(testsupport::read_file(skills::system_skills_root(home_) + "/system-skills.marker"),
            std::string(skills::system_assets_fingerprint()) + "\n");
}

TEST(SystemAssets, EightEntriesWithAValidSkillFile) {
  const auto& list = skills::system_assets();
  std::vector<std::string> paths;
  for (const auto& a : list) paths.emplace_back(a.path);
  // The checks below pick entries by index, such as 3 for SKILL.md, so a file added to the list
  // shifts them.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"didaror-agent-guide/LICENSE", "didaror-agent-guide/README.md",
                                      "didaror-agent-guide/SKILL.drr.md", "didaror-agent-guide/SKILL.md",
                                      "didaror-agent-guide/ide.md",
                                      "didaror-agent-guide/references/advanced-didaror-build.md",
                                      "didaror-agent-guide/references/didaror-language-fundamentals.drr.md",
                                      "didaror-agent-guide/references/didaror-language-fundamentals.md"}));
  // Shared texts are held once.
  EXPECT_EQ(list[2].content.data(), list[3].content.data());
  // Comparing data() pointers shows that both entries view the same storage, which equal text
  // alone would not prove.
  EXPECT_EQ(list[6].content.data(), list[7].content.data());
  for (const auto& a : list) EXPECT_NE(a.content.back(), '\n') << a.path;
  EXPECT_EQ(list[0].content.size(), 11357u);
  EXPECT_NE(list[0].content.substr(0, 60).find("Apache License"), std::string_view::npos);

  const std::string_view fp = skills::system_assets_fingerprint();
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string_view::npos);

  // Parsing is a check in itself: a broken rule, or a name that differs from the folder, throws
  // and fails the test.
  auto guide = skills::parse_skill_from_content(list[3].content, "didaror-agent-guide", "l");
  EXPECT_EQ(guide.name, "didaror-agent-guide");

  // The embedded texts are the source files byte for byte (without a final line feed).
  for (const auto& a : list) {
    std::string source(a.path);
    // The ending ".drr.md" has 7 characters, so "SKILL.drr.md" is compared with the source file
    // "SKILL.md".
    if (source.ends_with(".drr.md")) source.replace(source.size() - 7, 7, ".md");
    // Reads the source directory while the test runs, so it must be present on the machine.
    std::string text = testsupport::read_file(std::string(skills::generated::kSourceDir) + "/" + source);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(a.content, text) << a.path;
  }
}

}  // namespace
