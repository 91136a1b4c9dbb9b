#include "internal/yamd/yamd.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"

namespace yamd = internal::yamd;
namespace json = platform::json;

namespace {

TEST(Yamd, SplitsFrontMatterAndBody) {
  struct Case {
    std::string text, front, body;
  } cases[] = {
      {"---\nname: x\n---\nbody", "---\nname: x\n---", "body"},
      {"---\nname: x\n---\nbody\n", "---\nname: x\n---", "body\n"},
      // Carriage returns stay on their lines; a "---\r" line is a delimiter.
      {"---\r\nname: x\r\n---\r\nbody\r\n", "---\r\nname: x\r\n---\r", "body\r\n"},
      // Blanks around a delimiter; the line itself is kept unchanged.
      {"  ---\t\nname: x\n--- \nb", "  ---\t\nname: x\n--- ", "b"},
      // Lines before the opening delimiter are dropped; later delimiters are body lines.
      {"intro\n---\na: 1\n---\none\n---\ntwo", "---\na: 1\n---", "one\n---\ntwo"},
      // The closing delimiter as the last line: empty body.
      {"---\na: 1\n---", "---\na: 1\n---", ""},
      // No front matter, or only an opening delimiter: both empty.
      {"just text\n", "", ""},
      {"---\na: 1\nno close\n", "", ""},
      // Not delimiters: four hyphens, hyphens followed by text.
      {"----\na: 1\n--- x\n---\nb", "", ""},
      {"# Title\n\n---\n\nText\n\n---\n\nMore\n", "---\n\nText\n\n---", "\nMore\n"},
      // A UTF-8 byte-order mark before the opening delimiter is dropped; one further on is text.
      {"\xEF\xBB\xBF---\nname: x\n---\nbody", "---\nname: x\n---", "body"},
      {"\xEF\xBB\xBF---\r\nname: x\r\n---\r\nbody\r\n", "---\r\nname: x\r\n---\r", "body\r\n"},
      {"---\na: \xEF\xBB\xBF"
       "b\n---\n\xEF\xBB\xBF",
       "---\na: \xEF\xBB\xBF"
       "b\n---",
       "\xEF\xBB\xBF"},
  };
  for (const auto& c : cases) {
    auto [front, body] = yamd::tokenize_markdown_with_yaml_front_matter(c.text);
    EXPECT_EQ(front, c.front) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST(Yamd, ReadsTheFrontMatterWithCoreSchemaTypes) {
  auto doc = yamd::parse(
      "---\n"
      "name: my-skill\n"
      "empty:\n"
      "tilde: ~\n"
      "yes_text: yes\n"
      "flag: true\n"
      "Flag2: FALSE\n"
      "int: -42\n"
      "hex: 0x1F\n"
      "oct: 0o17\n"
      "big: 123456789012345678901234\n"
      "float: 1.5e3\n"
      "inf: .inf\n"
      "quoted: \"true\"\n"
      "single: '42'\n"
      "tagged: !!str 7\n"
      "version: 1.2.3\n"
      "list: [a, 'b', 3]\n"
      "block: |\n  line one\n  line two\n"
      "nested: {k: v, n: null}\n"
      "anchor: &a [x]\n"
      "alias: *a\n"
      "'quoted key': v\n"
      "---\n"
      "Body\n");
  json::value expected = json::parse(R"({
    "name": "my-skill", "empty": null, "tilde": null, "yes_text": "yes", "flag": true, "Flag2": false,
    "int": -42, "hex": 31, "oct": 15, "big": 1.2345678901234568e23, "float": 1500, "inf": ".inf",
    "quoted": "true", "single": "42", "tagged": "7", "version": "1.2.3", "list": ["a", "b", 3],
    "block": "line one\nline two\n", "nested": {"k": "v", "n": null}, "anchor": ["x"], "alias": ["x"],
    "quoted key": "v"})");
  EXPECT_EQ(json::write(json::value(doc.front_matter)), json::write(expected));
  EXPECT_EQ(doc.body, "Body\n");
}

// A NUL is no YAML character: written raw it is refused where it stands, never read as another character;
// "\0" in double quotes is one.
TEST(Yamd, ANulIsWrittenAsAnEscapeOrRefused) {
  using namespace std::string_literals;
  auto doc = yamd::parse("---\nname: \"a\\0b\"\n---\n");
  EXPECT_EQ(json::write(json::value(doc.front_matter)), R"({"name":"a\u0000b"})");
  struct Case {
    std::string text, message;
  } cases[] = {
      {"---\nname: a\0bc\n---\n"s, "YAML error at line 2, column 8: a NUL byte"},
      {"---\nname: \"\xC3\xA9\0\"\n---\n"s, "YAML error at line 2, column 9: a NUL byte"},
      {"---\n\0: x\n---\n"s, "YAML error at line 2, column 1: a NUL byte"},
  };
  for (const auto& c : cases) {
    try {
      auto read = yamd::parse(c.text);
      ADD_FAILURE() << "read as " << json::write(json::value(read.front_matter));
    } catch (const yamd::YamlError& e) {
      EXPECT_NE(e.text().find(c.message), std::string::npos) << e.text();
    }
  }
}

TEST(Yamd, KeepsKeysInDocumentOrder) {
  auto doc = yamd::parse("---\nz: 1\na: 2\nm: 3\n---\n");
  std::vector<std::string> keys;
  for (const auto& kv : doc.front_matter) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
}

TEST(Yamd, EmptyOrMissingFrontMatterReadsAsEmpty) {
  for (const char* text : {"no front matter", "---\n---\nbody", "---\n# only a comment\n---\nbody", ""}) {
    auto doc = yamd::parse(text);
    EXPECT_TRUE(doc.front_matter.empty()) << text;
  }
  EXPECT_EQ(yamd::parse("---\n---\nbody").body, "body");
}

TEST(Yamd, IndentedDelimiterReachesTheReaderUnchanged) {
  // For the reader "  ---" is no document start but a plain scalar line followed by a mapping: an error.
  EXPECT_THROW(yamd::parse("  ---\nname: x\n---\nbody"), yamd::YamlError);
  // A delimiter with trailing blanks is a document start for the reader too.
  auto doc = yamd::parse("--- \nname: x\n---\t\nbody");
  EXPECT_EQ(platform::json::write(platform::json::value(doc.front_matter)), R"({"name":"x"})");
  EXPECT_EQ(doc.body, "body");
}

TEST(Yamd, RefusesWhatItCannotReadWithoutCrashing) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"---\nname: a\nname: b\n---\n", "duplicate mapping key 'name'"},
      // Keys that differ only in bytes that are not UTF-8 are one name once written as JSON text.
      {"---\na\xFF: 1\na\xFE: 2\n---\n", "duplicate mapping key 'a\xEF\xBF\xBD' (two keys that differ only"},
      {"---\nk:\n  \xE9t\xE9: 1\n  \xE8t\xE8: 2\n---\n", "duplicate mapping key '\xEF\xBF\xBDt\xEF\xBF\xBD'"},
      {"---\n1: a\n---\n", "mapping key '1' is not text"},
      {"---\ntrue: a\n---\n", "mapping key 'true' is not text"},
      {"---\n[a, b]: c\n---\n", "mapping key is not text"},
      {"---\nname: [unclosed\n---\n", "YAML error at line"},
      {"---\njust a scalar\n---\n", "the front matter is not a mapping"},
      {"---\n- a\n- b\n---\n", "the front matter is not a mapping"},
      {"---\na: b: c\n---\n", "YAML error at line 2"},
      {"---\na: " + std::string(5000, '[') + "\n---\n", "YAML error"},
      // Aliases that would expand a billion times.
      {"---\na: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
       "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n---\n",
       "beyond a million values"},
  };
  for (const auto& c : cases) {
    try {
      yamd::parse(c.text);
      ADD_FAILURE() << "no failure for " << c.text.substr(0, 60);
    } catch (const yamd::YamlError& e) {
      EXPECT_NE(e.text().find(c.message), std::string::npos) << e.text();
    }
  }
}

}  // namespace
