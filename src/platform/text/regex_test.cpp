/*
 * Runs the regex wrapper through real compiles and matches, from compile errors and options to
 * limits and matcher reuse. Tests using a Pattern directly go through its one-shot calls, while
 * the last one drives a Matcher by hand and feeds each end offset into the next search. Expected
 * offsets count bytes, so subjects with accented letters show where bytes and characters part.
 * Failure cases put FAIL after the call, so returning normally fails the test as surely as a wrong
 * error does.
 */
#include "platform/text/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::regex {
namespace {

std::vector<std::string> texts(const std::vector<Match>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.emplace_back(m.text());
  return out;
}

TEST(Regex, CompileErrorNamesTheOffset) {
  try {
    Pattern::compile("ab(c");
    FAIL() << "compiled";
  } catch (const RegexError& e) {
    // The pattern is 4 bytes long and the group is still open at its end, so the offset is the
    // pattern's length.
    EXPECT_EQ(e.text(), "missing closing parenthesis at offset 4");
    EXPECT_GT(e.code(), 0);
    EXPECT_FALSE(e.limit_exceeded());
  }
  EXPECT_THROW(Pattern::compile("\\p{Nope}"), RegexError);
}

TEST(Regex, SearchGivesByteOffsetsAndGroups) {
  auto p = Pattern::compile("(?<word>\\p{L}+)(\\d)?");
  EXPECT_EQ(p->group_count(), 2u);
  EXPECT_EQ(p->group_number("word"), 1u);
  EXPECT_FALSE(p->group_number("other"));
  ASSERT_EQ(p->named_groups().size(), 1u);
  EXPECT_EQ(p->named_groups()[0].first, "word");

  std::string subject = "12 héllo wörld7";
  auto m = p->search(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin(), 3u);
  EXPECT_EQ(m->end(), 9u);  // "héllo" is 6 bytes
  EXPECT_EQ(m->group("word"), "héllo");
  // A space follows "héllo", so the optional digit group exists but took no part. Group 7 and the
  // name "other" do not exist, and all of them read as nothing.
  EXPECT_FALSE(m->matched(2));
  EXPECT_FALSE(m->group(2));
  EXPECT_FALSE(m->group(7));
  EXPECT_FALSE(m->group("other"));

  // Resuming at byte 9 skips the space and matches bytes 10 to 17, the end of the subject. A start
  // at or past that end gives no match and no error.
  auto second = p->search(subject, m->end());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text(), "wörld7");
  EXPECT_EQ(second->group(2), "7");
  EXPECT_FALSE(p->search(subject, subject.size()));
  EXPECT_FALSE(p->search(subject, subject.size() + 5));
}

TEST(Regex, SearchAllStepsOverEmptyMatchesByCharacter) {
  // The matches lie at 0, 1 to 3, 3 and 5. After the empty match at 3 the step covers both bytes
  // of é; a step of one byte would land inside the character.
  EXPECT_EQ(texts(Pattern::compile("a*")->search_all("baaé")), (std::vector<std::string>{"", "aa", "", ""}));
  EXPECT_EQ(texts(Pattern::compile("\\d+")->search_all("a1b22c333", 2)),
            (std::vector<std::string>{"1", "22"}));
  EXPECT_TRUE(Pattern::compile("x")->search_all("").empty());
  // é matches at 0 and 2, then the empty alternative matches once at the end, byte 4.
  auto all = Pattern::compile("é|")->search_all("éé");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].begin(), 4u);
}

TEST(Regex, OptionsChangeTheLanguage) {
  struct Case {
    const char* pattern;
    Options options;
    const char* subject;
    bool matches;
  };
  Options caseless, multiline, endonly, literal, bytes;
  caseless.caseless = true;
  multiline.multiline = true;
  endonly.dollar_endonly = true;
  literal.literal = true;
  bytes.utf = false;
  bytes.ucp = false;
  const Case cases[] = {
      {"^\\w+$", {}, "naïve", true},        // UCP: \w takes letters beyond ASCII
      {"^\\w+$", bytes, "naïve", false},    // without UTF/UCP it does not
      {"^\\s$", {}, "\xe2\x80\x83", true},  // EM SPACE is white space
      {"HELLO", caseless, "hello", true},  {"HELLO", {}, "hello", false},  {"^b", {}, "a\nb", false},
      {"^b", multiline, "a\nb", true},     {"a$", {}, "a\n", true},  // $ before a final line feed by default
      {"a$", endonly, "a\n", false},       {"a.c", literal, "abc", false}, {"a.c", literal, "xa.c", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Pattern::compile(c.pattern, c.options)->is_match(c.subject), c.matches) << c.pattern;
}

TEST(Regex, InvalidUtf8SubjectIsAnError) {
  auto p = Pattern::compile("a");
  try {
    // The "a" at offset 0 would match by itself, so the error shows that the bytes after a
    // possible match are validated too.
    p->search("a\xff");
    FAIL() << "matched";
  } catch (const RegexError& e) {
    EXPECT_LT(e.code(), 0);
    EXPECT_FALSE(e.limit_exceeded());
    EXPECT_NE(e.text().find("UTF-8"), std::string::npos) << e.text();
  }
}

// Nested quantifiers on a subject that almost matches backtrack exponentially; the limits turn that into
// an error (the limit's, not an end of the search), with and without the JIT.
TEST(Regex, CatastrophicBacktrackingHitsALimit) {
  // A run of 40 letters can be split among the group's repeats in 2^39 ways, and the final "!"
  // makes $ fail for each, far beyond 100,000 steps.
  std::string subject(40, 'a');
  subject += '!';
  for (bool jit : {true, false}) {
    Options o;
    o.jit = jit;
    o.match_limit = 100'000;
    auto p = Pattern::compile("^(a+)+$", o);
    try {
      p->search(subject);
      FAIL() << "finished, jit=" << jit;
    } catch (const RegexError& e) {
      EXPECT_TRUE(e.limit_exceeded()) << e.text();
      EXPECT_EQ(e.text(), "match limit exceeded");
    }
  }
}

TEST(Regex, DepthLimitStopsDeepRecursionInTheInterpreter) {
  Options o;
  o.jit = false;
  o.depth_limit = 1000;
  // Each repeat of the group leaves a point to backtrack to, so 100,000 letters nest far deeper
  // than the limit of 1000.
  auto p = Pattern::compile("^(?:a|b)*c", o);
  try {
    p->search(std::string(100'000, 'a'));
    FAIL() << "finished";
  } catch (const RegexError& e) {
    EXPECT_TRUE(e.limit_exceeded()) << e.text();
  }
}

TEST(Regex, MatcherReusesStateAcrossSearches) {
  auto p = Pattern::compile("\\p{N}{1,3}");
  Matcher m(p);
  std::string subject = "1234567";
  std::vector<std::string> pieces;
  auto utf = Matcher::Utf::Check;
  // Each match takes at least one digit, so the offset moves 0, 3, 6, 7 and the search at 7 ends
  // the loop.
  for (std::size_t at = 0; m.search(subject, at, utf); at = m.end()) {
    pieces.emplace_back(subject.substr(m.begin(), m.end() - m.begin()));
    // Trusted is allowed here because the first search checked these same bytes from offset 0 and
    // the subject does not change.
    utf = Matcher::Utf::Trusted;
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"123", "456", "7"}));
  // The new subject has not been validated, so it is checked again. Its digit is at byte 1, which
  // an anchored search from 0 cannot reach.
  EXPECT_TRUE(m.search("x1", 0, Matcher::Utf::Check, false));
  EXPECT_FALSE(m.search("x1", 0, Matcher::Utf::Check, true));  // anchored at 0
  EXPECT_EQ(m.pattern().source(), "\\p{N}{1,3}");
}

}  // namespace
}  // namespace platform::regex
