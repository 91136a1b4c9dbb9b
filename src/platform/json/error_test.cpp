// Parse errors carry their kind, position and detail; their text describes them and their JSON form is what
// stored tool-call records keep.

#include <gtest/gtest.h>

#include <string>

#include "platform/json/value.hpp"

namespace json = platform::json;

namespace {

// Returns a copy of the error that parsing `text` raises. An exception of another type is not
// caught here and fails the test that called.
json::ParseError error_of(const std::string& text, std::size_t max_depth = json::kMaxDepth) {
  try {
    json::parse(text, max_depth);
  } catch (const json::ParseError& e) {
    return e;
  }
  // Records the failure without stopping, so the placeholder below lets the caller run on and
  // report its own mismatches too.
  ADD_FAILURE() << "parsed: " << text;
  return json::ParseError("none");
}

TEST(JsonParseError, KindPositionAndJsonForm) {
  struct Case {
    std::string text;
    // Compared as exact text, so member order and escaping count as well.
    std::string json_form;
    std::string description;
  };
  const Case cases[] = {
      {"{", "\"InvalidEof\"", "Unexpected end of input"},
      {"", "\"InvalidEof\"", "Unexpected end of input"},
      {"[1,", "\"InvalidEof\"", "Unexpected end of input"},
      {"\"abc", "\"InvalidEof\"", "Unexpected end of input"},
      {"{\"a\":1,}", "[\"InvalidChar\",{\"line\":1,\"column\":8},\"}\"]",
       "Invalid character '}' at line 1, column 8"},
      {"{\n  \"a\": x}", "[\"InvalidChar\",{\"line\":2,\"column\":8},\"x\"]",
       "Invalid character 'x' at line 2, column 8"},
      // Columns count characters, not bytes.
      {"[\"\xC3\xA9\xC3\xA9\" \xE2\x82\xAC]", "[\"InvalidChar\",{\"line\":1,\"column\":7},\"\xE2\x82\xAC\"]",
       "Invalid character '\xE2\x82\xAC' at line 1, column 7"},
      {"[1] x", "[\"InvalidChar\",{\"line\":1,\"column\":5},\"x\"]",
       "Invalid character 'x' at line 1, column 5"},
      {"\"a\x01\"", "[\"InvalidChar\",{\"line\":1,\"column\":3},\"\\u0001\"]",
       "Invalid character '\x01' at line 1, column 3"},
      {"\"\xFF\"", "[\"InvalidChar\",{\"line\":1,\"column\":2},\"\xEF\xBF\xBD\"]",
       "Invalid character '\xEF\xBF\xBD' at line 1, column 2"},
      {"tru", "\"InvalidEof\"", "Unexpected end of input"},
      {"trux", "[\"InvalidChar\",{\"line\":1,\"column\":4},\"x\"]",
       "Invalid character 'x' at line 1, column 4"},
      {"[01]", "[\"InvalidNumber\",{\"line\":1,\"column\":2},\"01\"]",
       "Invalid number '01' at line 1, column 2"},
      {"{\"n\": -}", "[\"InvalidNumber\",{\"line\":1,\"column\":7},\"-\"]",
       "Invalid number '-' at line 1, column 7"},
      {"1.e5", "[\"InvalidNumber\",{\"line\":1,\"column\":1},\"1.e5\"]",
       "Invalid number '1.e5' at line 1, column 1"},
      {"[1e+]", "[\"InvalidNumber\",{\"line\":1,\"column\":2},\"1e+\"]",
       "Invalid number '1e+' at line 1, column 2"},
      {"\"a\\x41\"", "[\"InvalidIdentEscape\",{\"line\":1,\"column\":3}]",
       "Invalid escape sequence at line 1, column 3"},
      {"\"\\u12g4\"", "[\"InvalidIdentEscape\",{\"line\":1,\"column\":2}]",
       "Invalid escape sequence at line 1, column 2"},
      {"\"\\udc00\"", "[\"InvalidIdentEscape\",{\"line\":1,\"column\":2}]",
       "Invalid escape sequence at line 1, column 2"},
      {"\"\\ud800x\"", "[\"InvalidIdentEscape\",{\"line\":1,\"column\":2}]",
       "Invalid escape sequence at line 1, column 2"},
      {"'a'", "[\"InvalidChar\",{\"line\":1,\"column\":1},\"'\"]",
       "Invalid character ''' at line 1, column 1"},
  };
  for (const auto& c : cases) {
    // Non-fatal checks let the remaining cases run after a mismatch, with the input printed to
    // tell which one failed.
    auto e = error_of(c.text);
    EXPECT_EQ(json::write(e.to_json()), c.json_form) << testing::PrintToString(c.text);
    EXPECT_EQ(e.text(), c.description) << testing::PrintToString(c.text);
  }
}

TEST(JsonParseError, DepthLimit) {
  // The brackets balance, so nesting depth is the only thing that can be refused.
  std::string deep = std::string(1025, '[') + std::string(1025, ']');
  auto e = error_of(deep);
  EXPECT_EQ(e.kind(), json::ParseError::Kind::DepthLimitExceeded);
  EXPECT_EQ(json::write(e.to_json()), "\"DepthLimitExceeded\"");
  EXPECT_EQ(e.text(), "Depth limit exceeded");
  // The limit counts open containers: two are allowed, and the third `[` is refused before the
  // number is reached.
  EXPECT_EQ(error_of("[[[1]]]", 2).kind(), json::ParseError::Kind::DepthLimitExceeded);
}

}  // namespace
