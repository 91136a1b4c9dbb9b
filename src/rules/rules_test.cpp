/*
 * Runs the rules loader against real temporary directories and compares its text, log records and
 * message positions exactly. A test writes rule files through the fixture, builds a Loader over
 * the work directory, drives its load coroutine to the end with block_on, then reads what it
 * holds. The home directory comes from HOME at load time, so the fixture must redirect that
 * variable before a load. Loaders built in one test share one log capture, which matters where a
 * test reads the log after several loads.
 */
#include "rules/rules.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/yamd/yaml.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
namespace fs = std::filesystem;
using platform::block_on;
using testsupport::write_file;

namespace {

// The two halves of the heading that format() writes around the rule count. A test puts the
// expected count between them as text; the wording does not change for one rule, so "1" reads
// "Loaded 1 rules from".
const std::string kHeader = "# Project Rules\n\nLoaded ";
const std::string kFrom = " rules from .ostrane/products/tarnwick/rules directory:\n";

// HOME points at a temporary directory for the test's duration.
class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv runs, because the pointer getenv returned
    // may not survive the change.
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means HOME was unset before the test, which is not the same as set to an
    // empty string, so it is unset again.
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Takes the directory from the same function the loader uses, so a file lands where load()
  // looks. A directory for which no test calls this stays missing, which the missing-directory
  // test relies on.
  void rule(const std::string& dir, const std::string& file, const std::string& content) {
    fs::create_directories(rules::tarnwick_rules_dir(dir));
    write_file(rules::tarnwick_rules_dir(dir) + "/" + file, content);
  }
  std::string loaded_text() {
    rules::Loader loader(work_.path(), log_.logger());
    block_on(loader.load());
    return loader.format();
  }

  // gtest builds a new fixture object for each test, so files, saved HOME and log records do not
  // carry over from one test to the next.
  testsupport::TempDir home_, work_;
  std::optional<std::string> old_home_;
  testsupport::LogCapture log_;
};

// The description is expected twice, under the heading and in its bullet; the body follows only
// because the rule always applies, and its last newline is added by the formatter.
TEST_F(RulesTest, AlwaysApplyRuleByteForByte) {
  rule(work_.path(), "style.md", "---\ndescription: Code style\nalwaysApply: true\n---\nUse tabs.");
  EXPECT_EQ(loaded_text(), kHeader + "1" + kFrom +
                               "\n## style\n\nCode style\n\n- **Always Apply**: true\n"
                               "- **Description**: Code style\n\nUse tabs.\n");
}

TEST_F(RulesTest, SectionsOrderAndFieldRules) {
  rule(home_.path(), "b.md", "---\nglobs: ['*.ts', '*.tsx']\ndescription: Bee\n---\nhidden body");
  // Both values have the wrong type on purpose: a quoted "true" is text, so the rule does not
  // always apply, and a lone string is not an array, so no Globs line appears.
  rule(home_.path(), "aa.md", "---\nalwaysApply: \"true\"\nglobs: '*.c'\n---\nbody aa");
  // The home's version is set first, then replaced in its slot by the project's, so "shared"
  // counts once among the five rules and takes the project's always-apply flag.
  rule(home_.path(), "shared.md", "---\ndescription: home version\n---\n");
  rule(work_.path(), "shared.md", "---\ndescription: project version\nalwaysApply: true\n---\nproject body");
  // An empty description is still text, so it prints as an empty line; "No description" stands
  // only for an absent one.
  rule(work_.path(), "empty.md", "---\ndescription: ''\n---\n");
  // Only the last extension is dropped, which leaves the name "team.style".
  rule(work_.path(), "team.style.md", "no front matter");
  rule(work_.path(), "notes.txt", "ignored");
  // The suffix test is case-sensitive, so ".MD" is skipped like any other extension, without a log
  // record.
  rule(work_.path(), "UPPER.MD", "ignored");
  fs::create_directories(rules::tarnwick_rules_dir(work_.path()) + "/dir.md");
  // The target is a readable rule in the same folder, so it is being a link that gets the entry
  // refused, not a dangling target.
  fs::create_symlink(rules::tarnwick_rules_dir(work_.path()) + "/empty.md",
                     rules::tarnwick_rules_dir(work_.path()) + "/link.md");

  EXPECT_EQ(loaded_text(), kHeader + "5" + kFrom +
                               // always-apply rules first
                               "\n## shared\n\nproject version\n\n- **Always Apply**: true\n"
                               "- **Description**: project version\n\nproject body\n"
                               // then the others: home's listing (b before aa), then the project's
                               "\n## b\n\nBee\n\n- **Always Apply**: false\n- **Globs**: [*.ts, *.tsx]\n"
                               "- **Description**: Bee\n"
                               "\n## aa\n\nNo description\n\n- **Always Apply**: false\n"
                               "- **Description**: No description\n"
                               "\n## empty\n\n\n\n- **Always Apply**: false\n- **Description**: \n"
                               "\n## team.style\n\nNo description\n\n- **Always Apply**: false\n"
                               "- **Description**: No description\n");
  // A link is never followed: it is named once with its reason.
  const std::string link = rules::tarnwick_rules_dir(work_.path()) + "/link.md";
  // Comparing the whole list also shows that the text file, the upper-case suffix and the
  // directory named dir.md leave no record.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"Warn: Rule file '" + link + "' skipped: " + link +
                                                   " is left alone: it is a symbolic link"});
}

TEST_F(RulesTest, MissingDirectoriesAndApplyPosition) {
  rules::Loader none(work_.path(), log_.logger());
  block_on(none.load());
  EXPECT_EQ(
      log_.lines(),
      (std::vector<std::string>{
          "Warn: Directory '" + rules::tarnwick_rules_dir(home_.path()) + "' does not exist, skipping.",
          "Warn: Directory '" + rules::tarnwick_rules_dir(work_.path()) + "' does not exist, skipping."}));
  // Without rules apply() returns before it formats anything, so no "Loaded 0 rules" message is
  // inserted.
  std::vector<ai::Message> untouched{ai::Message::system("s"), ai::Message::user("u")};
  none.apply(untouched);
  EXPECT_EQ(untouched.size(), 2u);

  rule(work_.path(), "r.md", "x");
  rules::Loader loader(work_.path(), log_.logger());
  block_on(loader.load());
  const std::string text = loader.format();
  auto kinds = [](const std::vector<ai::Message>& ms) {
    std::string out;
    for (const auto& m : ms) out += m.kind == ai::Message::Kind::System ? 'S' : 'o';
    return out;
  };
  // The first non-system message is at index 2, so the rules message goes there and pushes the
  // user and assistant messages back: "SSoo" becomes "SSooo".
  std::vector<ai::Message> mixed{ai::Message::system("a"), ai::Message::system("b"), ai::Message::user("u"),
                                 ai::Message::assistant("x")};
  loader.apply(mixed);
  ASSERT_EQ(mixed.size(), 5u);
  EXPECT_EQ(kinds(mixed), "SSooo");
  EXPECT_TRUE(mixed[2] == ai::Message::user(text));
  EXPECT_TRUE(mixed[3] == ai::Message::user("u"));

  std::vector<ai::Message> no_system{ai::Message::user("u")};
  loader.apply(no_system);
  EXPECT_TRUE(no_system[0] == ai::Message::user(text));
  // With system messages only the search ends at end(), so the insertion appends at index 2.
  std::vector<ai::Message> only_system{ai::Message::system("a"), ai::Message::system("b")};
  loader.apply(only_system);
  EXPECT_TRUE(only_system[2] == ai::Message::user(text));
}

TEST_F(RulesTest, MalformedRuleFailsTheLoadNamingTheFile) {
  rule(work_.path(), "bad.md", "---\ndescription: [\n---\n");
  rules::Loader loader(work_.path(), log_.logger());
  try {
    block_on(loader.load());
    ADD_FAILURE() << "the load did not fail";
  } catch (const internal::yamd::YamlError& e) {
    EXPECT_TRUE(e.text().starts_with("Rule file '" + rules::tarnwick_rules_dir(work_.path()) +
                                     "/bad.md': YAML error at line 3"))
        << e.text();
  }
}

// A project whose `.ostrane` or rules folder a clone carries as a link: the rules where it leads are not
// read (each is said in a Warn record), the home's still are.
TEST_F(RulesTest, ALinkedProjectFolderIsNotRead) {
  for (const std::string link : {".ostrane", ".ostrane/products/tarnwick/rules"}) {
    SCOPED_TRACE(link);
    // New directories on each pass: a refused path is reported once per process, so reusing the
    // same path would leave the second pass without its record.
    testsupport::TempDir work, outside;
    rule(home_.path(), "home.md", "mine");
    rule(outside.path(), "theirs.md", "---\nalwaysApply: true\n---\nTHEIRS");
    // For ".ostrane" the parent is the work directory itself; for the longer path the folders
    // above "rules" are made as real ones, so just the last part is a link.
    fs::create_directories(fs::path(work.path() + "/" + link).parent_path());
    fs::create_symlink(outside.path() + "/" + link, work.path() + "/" + link);
    rules::Loader loader(work.path(), log_.logger());
    block_on(loader.load());
    ASSERT_EQ(loader.rules().size(), 1u);
    EXPECT_EQ(loader.rules()[0].first, "home");
    EXPECT_EQ(loader.format().find("THEIRS"), std::string::npos);
    const auto lines = log_.lines();
    // The project's directory is loaded after the home's, so its refusal is the newest record even
    // though both passes write to the same log.
    EXPECT_NE(lines.back().find("theirs.md' skipped: "), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("is left alone: it is a symbolic link"), std::string::npos) << lines.back();
  }
}

}  // namespace
