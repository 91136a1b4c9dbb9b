/*
 * Runs the search tool against real files: a test lays out a directory tree, calls the tool with
 * JSON arguments and compares the answer's JSON, text or failure message. `search` builds a tool
 * over `root_` and returns the raw result, and `data` goes through `search` and unwraps a success
 * down to its data object. Tests about ignore rules call `git_init` before they search, because
 * the rules come from git; several others switch the filter off to leave git out. Changes to the
 * current directory reach beyond the sandbox, so the test that makes them undoes them itself.
 */
#include "tools/search_files/search_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/git/git.hpp"
#include "support/pace.hpp"
#include "tools/test_support.hpp"
#include "tools/walk/git_sandbox.hpp"

namespace tools::search_files {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testing::call;
using testing::failure_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::text_of;

// Starts with a space because it is appended straight after the closing full stop of the result
// sentence.
constexpr const char* kIgnoredNote = " Note: Some files were not searched because they are ignored by git.";
constexpr const char* kGitFailedNote =
    " Note: gitignore rules were not fully respected during the search as \"git check-ignore\" fails to "
    "execute "
    "properly.";

// The property keys are compared as a vector, so their order in the schema counts as well as their
// presence.
TEST(SearchFilesDesc, SchemaShape) {
  const auto tool = create("/ws");
  const json::value& s = tool.desc->parameters;
  EXPECT_EQ(json::write(s.at("required")), R"(["path","regex","kind"])");
  std::vector<std::string> keys;
  for (const auto& kv : s.at("properties").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"context_lines", "file_pattern", "kind", "path", "regex",
                                            "respect_gitignore"}));
  EXPECT_EQ(json::write(s.at("properties").at("context_lines")),
            R"({"type":"number","description":"Number of context lines to show before and after each match. )"
            R"(Defaults to 2.","default":2})");
  EXPECT_EQ(json::write(s.at("properties").at("kind").at("enum")),
            R"(["regex","didaror_definition","didaror_references"])");
  EXPECT_EQ(create("/ws").desc->name, "search_files");
}

// Two pure helpers, tested without files. A pattern that begins with "*." matches names by their
// ending, "*" alone takes any name, and other text must equal the name.
TEST(SearchFilesUnits, FilePatternAndEscapes) {
  EXPECT_TRUE(matches_pattern("a.ts", "*.ts"));
  EXPECT_TRUE(matches_pattern("x.tar.gz", "*.tar.gz"));
  EXPECT_TRUE(matches_pattern("a.", "*."));
  // The ending has to close the name: ".ts" occurs in "a.tsx" but is not its end.
  EXPECT_FALSE(matches_pattern("a.tsx", "*.ts"));
  EXPECT_TRUE(matches_pattern("Makefile", "Makefile"));
  // A star in the middle is no wildcard here, although a shell would match "ab.c" with "a*.c".
  EXPECT_FALSE(matches_pattern("ab.c", "a*.c"));
  EXPECT_TRUE(matches_pattern("anything", "*"));
  EXPECT_EQ(engine_pattern(R"(\u{e9}x)"), R"(\x{e9}x)");
  EXPECT_EQ(engine_pattern(R"(\\u{2})"), R"(\\u{2})");
  EXPECT_EQ(engine_pattern(R"([\u{41}-\u{5a}]\d\u)"), R"([\x{41}-\x{5a}]\d\u)");
}

class SearchFilesTest : public testing::GitSandbox {
 protected:
  // Each call builds its own tool, so whatever two searches share is held outside the tool object.
  tool::AgentResult search(const std::string& args) { return call(create(root_), args); }
  // EXPECT_TRUE records a failure but does not leave the function, hence the separate check before
  // r.value() is read. The answer is a pair of a type name and the data; callers get the second
  // part.
  json::value data(const std::string& args) {
    tool::AgentResult r = search(args);
    EXPECT_TRUE(r.ok()) << failure_of(r);
    if (!r.ok()) return nullptr;
    EXPECT_EQ(r.value().json.at(0), "SearchResultData");
    return r.value().json.at(1);
  }
};

TEST_F(SearchFilesTest, RepositorySearchInWalkOrderWithContext) {
  git_init(root_);
  put(".gitignore", "out/\n");
  put("b.txt", "one\ntwo word\nthree\nfour\nfive\nsix word\n");
  put("out/x.txt", "word\n");
  put("src/a.txt", "word word word\n");
  put(".hidden", "a word\n");
  // Shorter names first, so src/ before b.txt; hidden files are searched.
  EXPECT_EQ(
      text_of(search(R"({"path":".","regex":"word","kind":"regex"})")),
      R"(["SearchResultData",{"kind":"Regex","query":"word","path":".","file_pattern":"*","context_lines":2,)"
      R"("total_matches":4,"results":[)"
      R"({"context":"1: word word word\n2: ","line_number":1,"match_line":"word word word","path":"src/a.txt"},)"
      R"({"context":"1: one\n2: two word\n3: three\n4: four","line_number":2,"match_line":"two word","path":"b.txt"},)"
      R"({"context":"4: four\n5: five\n6: six word\n7: ","line_number":6,"match_line":"six word","path":"b.txt"},)"
      R"({"context":"1: a word\n2: ","line_number":1,"match_line":"a word","path":".hidden"}],)"
      R"("truncated":false,"message":"Search completed. Found 4 matches.)" +
          std::string(kIgnoredNote) + R"("}])");
  // Without the filter: ignored files and .git are walked, and no note.
  json::value all =
      data(R"({"path":".","regex":"^ref: refs/heads|word","kind":"regex","respect_gitignore":false})");
  // The two matches beyond the earlier four are the ignored out/x.txt and the ref line of
  // .git/HEAD, which the first half of the pattern is there to find.
  EXPECT_THAT(json::write(all.at("results")), HasSubstr(R"("path":"out/x.txt")"));
  EXPECT_THAT(json::write(all.at("results")), HasSubstr(R"("path":".git/HEAD")"));
  EXPECT_EQ(all.at("message"), "Search completed. Found 6 matches.");
}

// A working directory given relative to the process's is searched as its absolute form: git, which runs
// there, is asked about the right files, so ignored directories stay out, and "." is the current directory.
TEST_F(SearchFilesTest, ARelativeWorkingDirectoryKeepsTheIgnoreRules) {
  git_init(root_);
  put(".gitignore", "out/\n");
  put("src/a.txt", "word\n");
  put("out/x.txt", "word\n");
  // The current directory belongs to the whole process, so it is saved here and put back before
  // the expectations run; later tests would otherwise start somewhere else.
  const fs::path before = fs::current_path();
  const fs::path root(root_);
  fs::current_path(root / "src");
  // From src, ".." names the sandbox root, and below "." names it from the root itself. The call
  // has finished when `call` returns, so the next change of directory cannot disturb it.
  const std::string from_below = text_of(call(create(".."), R"({"path":".","regex":"word","kind":"regex"})"));
  fs::current_path(root);
  const std::string from_inside = text_of(call(create("."), R"({"path":".","regex":"word","kind":"regex"})"));
  fs::current_path(before);
  for (const std::string& out : {from_below, from_inside}) {
    EXPECT_THAT(out, HasSubstr(R"("path":"src/a.txt")"));
    EXPECT_EQ(out.find("out/x.txt"), std::string::npos) << out;
    EXPECT_THAT(out, HasSubstr("Found 1 matches." + std::string(kIgnoredNote)));
  }
}

// Tracked files are not sent to the ignore check (git never ignores them), so the answers are git's own: a
// tracked file that an ignore pattern matches is searched, an untracked one it matches is not.
TEST_F(SearchFilesTest, TrackedFilesAreSearchedWhateverTheIgnorePatternsSay) {
  git_init(root_);
  put(".gitignore", "*.log\n");
  put("logs/kept.log", "word\n");
  put("tracked.txt", "word\n");
  // The -f is needed because git refuses to add a file that an ignore pattern matches. Only what
  // exists at this point becomes tracked; the two files written next stay untracked.
  sh("git add .gitignore tracked.txt && git add -f logs/kept.log && git commit -qm init", root_);
  put("logs/new.log", "word\n");
  put("new.txt", "word\n");
  const std::string out = text_of(search(R"({"path":".","regex":"word","kind":"regex"})"));
  for (const char* shown : {"logs/kept.log", "tracked.txt", "new.txt"})
    EXPECT_NE(out.find(std::string("\"path\":\"") + shown + "\""), std::string::npos)
        << shown << " in " << out;
  // new.log has the same directory and extension as kept.log, so being tracked is the one thing
  // that separates them.
  EXPECT_EQ(out.find("new.log"), std::string::npos) << out;
}

// The searches in one working directory share one git check-ignore process, and still follow the rules as
// they are at each search: a .gitignore changed, added in a subdirectory, or an index changed by `git add`,
// between two searches, decides the second one.
TEST_F(SearchFilesTest, SearchesShareOneIgnoreCheckThatFollowsChangedRules) {
  git_init(root_);
  put(".gitignore", "*.log\n");
  put("a.log", "word\n");
  put("b.txt", "word\n");
  put("sub/c.txt", "word\n");
  put("sub/d.tmp", "word\n");
  // Every call of `shown` runs a complete search. The name is looked up together with its key and
  // both quotes, so "a.log" would not be found inside a longer path.
  auto shown = [&](const char* name) {
    return json::write(data(R"({"path":".","regex":"word","kind":"regex"})").at("results"))
               .find(std::string("\"path\":\"") + name + "\"") != std::string::npos;
  };
  EXPECT_FALSE(shown("a.log"));
  EXPECT_TRUE(shown("b.txt"));
  // The count is read after two searches have run, so it already includes the process they needed.
  // The next search must leave it unchanged.
  const auto shared = internal::git::shared_ignore_checker(root_);
  const std::size_t started = shared->checker.processes_started();
  EXPECT_TRUE(shown("sub/d.tmp"));
  EXPECT_EQ(shared->checker.processes_started(), started);

  // The rule is turned round: .log files come back and .txt files go, which a checker still
  // holding the old rules would get wrong both ways.
  put(".gitignore", "*.txt\n");
  EXPECT_TRUE(shown("a.log"));
  EXPECT_FALSE(shown("b.txt"));
  // This file is new and lies below the root; sub/d.tmp was shown by an earlier search and must
  // now disappear.
  put("sub/.gitignore", "*.tmp\n");
  EXPECT_FALSE(shown("sub/d.tmp"));
  EXPECT_TRUE(shown("a.log"));
  // b.txt still matches *.txt, but being in the index is enough to have it searched, even without
  // a commit. sub/c.txt matches the same rule and is untracked, so it stays hidden.
  sh("git add -f b.txt", root_);
  EXPECT_TRUE(shown("b.txt"));
  EXPECT_FALSE(shown("sub/c.txt"));
}

// A git failure does not fail the search: the files are still searched and the note follows either
// message, with matches or without. The empty path stands for the working directory, as the match
// in a.txt shows.
TEST_F(SearchFilesTest, OutsideARepositoryTheMessageCarriesTheGitNote) {
  put("a.txt", "hello\n");
  EXPECT_EQ(data(R"({"path":"","regex":"hello","kind":"regex"})").at("message"),
            json::value(std::string("Search completed. Found 1 matches.") + kGitFailedNote));
  EXPECT_EQ(data(R"({"path":"","regex":"absent","kind":"regex"})").at("message"),
            json::value(std::string("No matches found.") + kGitFailedNote));
}

TEST_F(SearchFilesTest, TruncationCountsEveryLine) {
  std::string text;
  for (int i = 1; i <= 250; ++i) text += "hit " + std::to_string(i) + "\n";
  put("many.txt", text);
  json::value d =
      data(R"({"path":".","regex":"hit","kind":"regex","respect_gitignore":false,"context_lines":0})");
  EXPECT_EQ(d.at("total_matches"), 250);
  EXPECT_EQ(d.at("results").as_array().size(), 200u);
  EXPECT_EQ(d.at("results").as_array()[199].at("context"), "200: hit 200");
  EXPECT_EQ(d.at("truncated"), true);
  EXPECT_EQ(d.at("message"), "Search completed. Found 250 matches, showing only the first 200.");
}

TEST_F(SearchFilesTest, ContextLinesTable) {
  put("f.txt", "m1\nb\nc\nd\nm5");
  struct Case {
    const char* extra;
    const char* regex;
    const char* context;
  } cases[] = {
      {"", "m1", "1: m1\n2: b\n3: c"},
      {"", "m5", "3: c\n4: d\n5: m5"},
      {R"(,"context_lines":-3)", "m5", "5: m5"},
      {R"(,"context_lines":"x")", "c", "1: m1\n2: b\n3: c\n4: d\n5: m5"},
      {R"(,"context_lines":1.9)", "c", "2: b\n3: c\n4: d"},
      {R"(,"context_lines":1e300)", "c", "1: m1\n2: b\n3: c\n4: d\n5: m5"},
  };
  for (const auto& c : cases) {
    json::value d =
        data(std::string(R"({"path":"f.txt","kind":"regex","regex":")") + c.regex + "\"" + c.extra + "}");
    // ASSERT rather than EXPECT, because the next line reads the first result and needs it to
    // exist.
    ASSERT_EQ(d.at("results").as_array().size(), 1u) << c.extra;
    EXPECT_EQ(d.at("results").at(0).at("context"), c.context) << c.extra;
  }
}

// A plain literal is found in the whole text and its lines looked up around it; any other pattern is matched
// line by line. Both give the same matches, line numbers and context lines, at the text's edges too.
TEST_F(SearchFilesTest, LiteralAndPatternSearchesAgreeAtTheEdges) {
  // Together these hold ten matching lines: four in edges.txt, where "ab ab twice" counts once,
  // two each in trailing.txt and crlf.txt, one each in one.txt and blank.txt, none in none.txt.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"edges.txt", "ab first\nx\n\nab ab twice\nab\ny\nlast ab"},
      {"trailing.txt", "ab\n\nz\nab\n"},
      {"crlf.txt", "ab\r\nq\r\nab\r\n"},
      {"one.txt", "ab"},
      {"none.txt", "no match here\n"},
      {"blank.txt", "\n\n\nab\n\n"},
  };
  for (const auto& [name, text] : texts) put(name, text);
  for (const char* context : {"0", "1", "2", "5"}) {
    const std::string tail =
        std::string(R"(","kind":"regex","respect_gitignore":false,"context_lines":)") + context + "}";
    json::value literal = data(std::string(R"({"path":".","regex":"ab)") + tail);
    // The group changes nothing about what matches, but the pattern is no longer a plain literal
    // and so takes the line-by-line way.
    json::value pattern = data(std::string(R"({"path":".","regex":"(?:ab))") + tail);
    EXPECT_EQ(literal.at("results"), pattern.at("results")) << context;
    EXPECT_EQ(literal.at("total_matches"), 10) << context;
    EXPECT_EQ(literal.at("total_matches"), pattern.at("total_matches")) << context;
  }
  json::value d = data(R"({"path":"trailing.txt","regex":"ab","kind":"regex","context_lines":2})");
  EXPECT_EQ(
      json::write(d.at("results")),
      R"([{"context":"1: ab\n2: \n3: z","line_number":1,"match_line":"ab","path":"trailing.txt"},)"
      R"({"context":"2: \n3: z\n4: ab\n5: ","line_number":4,"match_line":"ab","path":"trailing.txt"}])");
  d = data(R"({"path":"blank.txt","regex":"ab","kind":"regex","context_lines":5})");
  EXPECT_EQ(d.at("results").at(0).at("context"), "1: \n2: \n3: \n4: ab\n5: \n6: ");
}

TEST_F(SearchFilesTest, FilesChosenByPathPatternAndKind) {
  git_init(root_);
  put(".gitignore", "*.md\n");
  put("docs/deep/a.md", "needle\n");
  put("docs/b.txt", "needle\n");
  // The explicit length keeps the zero byte and what follows it. Built from the bare literal, the
  // string would end after "needle" and the file would be ordinary text with a match.
  put("bin.dat", std::string("needle\0\xff\xfe", 10));
  put("crlf.txt", "needle\r\nx\n");
  // A named file is searched even when the filter or git would leave it out.
  json::value one =
      data(R"({"path":"docs/deep/a.md","regex":"needle","kind":"regex","file_pattern":"*.txt"})");
  EXPECT_EQ(one.at("total_matches"), 1);
  EXPECT_EQ(one.at("results").at(0).at("path"), "docs/deep/a.md");
  json::value md =
      data(R"({"path":".","regex":"needle","kind":"regex","file_pattern":"*.md","respect_gitignore":false})");
  EXPECT_EQ(json::write(md.at("results").at(0).at("path")), R"("docs/deep/a.md")");
  EXPECT_EQ(md.at("total_matches"), 1);
  // docs/b.txt holds the word, yet nothing is found: a star that does not stand at the start is no
  // wildcard, just as in the matches_pattern checks above.
  EXPECT_EQ(
      data(R"({"path":".","regex":"needle","kind":"regex","file_pattern":"docs/*.txt"})").at("total_matches"),
      0);
  // The binary file is skipped; the carriage return stays in the line.
  json::value all = data(R"({"path":".","regex":"needle","kind":"regex"})");
  // The two are docs/b.txt and crlf.txt; a.md is left out by the *.md rule.
  EXPECT_EQ(all.at("total_matches"), 2);
  EXPECT_EQ(all.at("results").at(1).at("match_line"), "needle\r");
  // A symbolic link inside the tree is never searched; one given as the path is followed.
  put("real/t.txt", "linked\n");
  fs::create_symlink(at("real/t.txt"), at("docs/link.txt"));
  // The target lies outside docs, so the link is the only way this search could reach the text.
  EXPECT_EQ(data(R"({"path":"docs","regex":"linked","kind":"regex"})").at("total_matches"), 0);
  EXPECT_EQ(data(R"({"path":"docs/link.txt","regex":"linked","kind":"regex"})").at("total_matches"), 1);
}

// The byte FF cannot occur in UTF-8, so the answer shows U+FFFD (EF BF BD) in its place, while the
// file is opened under its real name: both files give a match. It comes first because its name is
// one byte shorter than "ok.txt".
TEST_F(SearchFilesTest, AFileNameThatIsNotUtf8IsSearchedAndShownReplaced) {
  put("d/ok.txt", "needle\n");
  put("d/\xff.txt", "needle\n");
  json::value d = data(R"({"path":"d","regex":"needle","kind":"regex","respect_gitignore":false})");
  EXPECT_EQ(d.at("total_matches"), 2);
  EXPECT_EQ(d.at("results").at(0).at("path"), "d/\xef\xbf\xbd.txt");
}

TEST_F(SearchFilesTest, PatternsOfTheEngine) {
  put("u.txt", "caf\xc3\xa9\nplain\n\nlast\n");
  EXPECT_EQ(data(R"({"path":"u.txt","regex":"caf\\u{e9}$","kind":"regex"})").at("total_matches"), 1);
  // The accented letter takes two bytes in the file, so the single dot fits only if matching goes
  // by characters and not by bytes.
  EXPECT_EQ(data(R"({"path":"u.txt","regex":"^caf.$","kind":"regex"})").at("total_matches"), 1);
  // Empty lines, the one after the final line feed included.
  json::value empty = data(R"({"path":"u.txt","regex":"^$","kind":"regex","context_lines":0})");
  EXPECT_EQ(json::write(empty.at("results")),
            R"([{"context":"3: ","line_number":3,"match_line":"","path":"u.txt"},)"
            R"({"context":"5: ","line_number":5,"match_line":"","path":"u.txt"}])");
  EXPECT_EQ(data(R"({"path":"u.txt","regex":"(?i)PLAIN","kind":"regex"})").at("total_matches"), 1);
  EXPECT_EQ(data(R"({"path":"u.txt","regex":"PLAIN","kind":"regex"})").at("total_matches"), 0);
  // Only the prefix is compared; what follows it describes the error in the engine's words.
  EXPECT_THAT(failure_of(search(R"({"path":"u.txt","regex":"(","kind":"regex"})")),
              StartsWith("Invalid regex pattern: "));
}

// The nested repeats can split 40000 letters in an enormous number of ways, and the "b" before the
// line's end makes each of them fail. The engine's limit has to stop this, and the whole search
// then fails, even though a.txt was searchable.
TEST_F(SearchFilesTest, ACatastrophicPatternEndsWithTheLimitError) {
  put("a.txt", "fine\n");
  put("b.txt", std::string(40000, 'a') + "b\n");
  auto started = std::chrono::steady_clock::now();
  std::string message = failure_of(search(R"({"path":".","regex":"(a+)+$","kind":"regex"})"));
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
  EXPECT_THAT(message, StartsWith("Error searching files: "));
  EXPECT_THAT(message, HasSubstr("limit"));
  // The message names the file by its full path, unlike results, which give it relative to the
  // working directory.
  EXPECT_THAT(message, HasSubstr("line 1 of '" + at("b.txt") + "'"));
}

TEST_F(SearchFilesTest, ArgumentAndPathErrors) {
  put("a.txt", "x\n");
  // A missing kind, a path of the wrong type and arguments that are no object all give the same
  // message.
  for (const char* args :
       {R"({"path":".","regex":"x"})", R"({"path":1,"regex":"x","kind":"regex"})", "[]", "null"})
    EXPECT_EQ(failure_of(search(args)), "Error: 'path', 'regex' and 'kind' parameters are required") << args;
  // The kind is matched with its case, so "Regex" is refused although answers spell it that way.
  EXPECT_EQ(
      failure_of(search(R"({"path":".","regex":"x","kind":"Regex"})")),
      "Error: Invalid search kind 'Regex'. Must be 'regex', 'didaror_definition', or 'didaror_references'");
  // The path does not exist, yet the answer is about the kind: these two kinds are turned down
  // before the path is looked at. The same path with kind "regex" gives the path error below.
  for (const char* kind : {"didaror_definition", "didaror_references"})
    EXPECT_EQ(failure_of(search(std::string(R"({"path":"missing","regex":"x","kind":")") + kind + "\"}")),
              "Error: DidaRor IDE features are not enabled in this build.");
  EXPECT_EQ(failure_of(search(R"({"path":"missing","regex":"x","kind":"regex"})")),
            "Error: Search path not found: missing");
  ::setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(data(R"({"path":"~/a.txt","regex":"x","kind":"regex"})").at("path"),
            json::value(root_ + "/a.txt"));
  // Permission bits do not hold root back, so as root these searches would succeed and the checks
  // are left out.
  if (::geteuid() != 0) {
    put("locked.txt", "x\n");
    // With the ignore filter off, one unreadable file is enough to fail the whole search, with its
    // own message and full path.
    fs::permissions(at("locked.txt"), fs::perms::none);
    EXPECT_THAT(failure_of(search(R"({"path":".","regex":"x","kind":"regex","respect_gitignore":false})")),
                StartsWith("Could not read file '" + at("locked.txt") + "': "));
    put("dir/y", "x\n");
    // The file is made readable again before the directory is closed, so the next failure can only
    // come from the directory.
    fs::permissions(at("locked.txt"), fs::perms::owner_all);
    fs::permissions(at("dir"), fs::perms::none);
    tool::AgentResult r = search(R"({"path":".","regex":"x","kind":"regex","respect_gitignore":false})");
    EXPECT_THAT(failure_of(r), StartsWith("Error searching files: "));
    if (!r.ok()) EXPECT_THAT(json::write(r.failure().error_json()), HasSubstr("Permission denied"));
    // Without these rights even the owner could not list or empty the directory.
    fs::permissions(at("dir"), fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace tools::search_files
