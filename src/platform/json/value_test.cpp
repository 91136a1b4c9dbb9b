/*
 * Pins down, with literal expectations, which texts the JSON parser takes or refuses, what the
 * compact and two-space writers produce, and how numbers and decoding errors come out. Most tests
 * push a text through `parse` and compare the result of `write`, so parser and writer are checked
 * together. The later tests feed the same values to `TextStream`, whose sink appends each piece to
 * a string, and use the whole-value writers as the reference, so a change in a writer's format
 * must be made in the stream too. Sizes and nesting depths are chosen to fall exactly on, or just
 * past, a limit.
 */
#include "platform/json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "platform/json/stream.hpp"
#include "platform/text/utf.hpp"

namespace json = platform::json;

namespace {

// The innermost pair is an empty array that counts as a level itself, so 3 gives "[[[]]]", three
// levels deep. A depth of 0 gives an empty text, which is not a JSON document.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost value is the number 1, which adds no level, so 2 gives {"a":{"a":1}} and the
// nesting is exactly `depth`.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(Json, NestingLimit) {
  EXPECT_NO_THROW(json::parse(nested_arrays(1024)));
  EXPECT_THROW(json::parse(nested_arrays(1025)), json::ParseError);
  EXPECT_NO_THROW(json::parse(nested_objects(1024)));
  EXPECT_THROW(json::parse(nested_objects(1025)), json::ParseError);
  // A mixed document counts arrays and objects alike.
  std::string mixed;
  // Each round opens one array and one object, so 512 rounds reach exactly 1024 levels; the extra
  // "[" put around the text further down makes 1025. If only one kind of container were counted,
  // that last text would pass.
  for (int i = 0; i < 512; ++i) mixed += "[{\"k\":";
  mixed += "0";
  for (int i = 0; i < 512; ++i) mixed += "}]";
  EXPECT_NO_THROW(json::parse(mixed));
  EXPECT_THROW(json::parse("[" + mixed + "]"), json::ParseError);
  // A smaller limit is honoured too.
  EXPECT_NO_THROW(json::parse(nested_arrays(3), 3));
  EXPECT_THROW(json::parse(nested_arrays(4), 3), json::ParseError);
}

TEST(Json, RejectsWhatIsNotStrictJson) {
  // Several of these are accepted by lenient readers: comments, trailing commas, single quotes,
  // bare keys. The bytes ED A0 80 are a surrogate (U+D800) put into UTF-8 form, which is
  // ill-formed, and \x is no JSON escape. "1 2" and "[1] x" begin with a complete value and must
  // fail on what follows it.
  const std::string bad[] = {
      "",      "   ", "{",  "[1,]",     "{\"a\":1,}", "// c\n1",          "/* c */ 1", "1 2", "[1] x", "'a'",
      "{a:1}", "NaN", "01", "\"\x01\"", "\"\xFF\"",   "\"\xED\xA0\x80\"", "\"\\x41\"", "tru", "[1 2]",
  };
  for (const auto& text : bad)
    EXPECT_THROW(json::parse(text), json::ParseError) << testing::PrintToString(text);
  // Written as try and catch because the exception itself is examined; ADD_FAILURE marks the test
  // failed if `parse` returns instead of throwing.
  try {
    json::parse("[1,");
    ADD_FAILURE();
  } catch (const json::ParseError& e) {
    EXPECT_FALSE(e.text().empty());
  }
}

TEST(Json, ParseOrNoneGivesNothingWhereParseRaises) {
  struct Case {
    std::string text;
    std::size_t max_depth;
    std::optional<std::string> written;  // the parsed value's compact form, none for a refusal
  } cases[] = {
      {" {\"a\":[1,true]} ", json::kMaxDepth, R"({"a":[1,true]})"},
      {"\"x\"", json::kMaxDepth, R"("x")"},
      {"[1,]", json::kMaxDepth, std::nullopt},
      {"\"\xFF\"", json::kMaxDepth, std::nullopt},
      {"", json::kMaxDepth, std::nullopt},
      {nested_arrays(3), 3, "[[[]]]"},
      {nested_arrays(4), 3, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<boost::json::value> v = json::parse_or_none(c.text, c.max_depth);
    // Both sides are optionals, so a refusal equals only `nullopt`. A parsed null would be the
    // text "null" and could not be confused with it.
    EXPECT_EQ(v ? std::optional(json::write(*v)) : std::nullopt, c.written) << testing::PrintToString(c.text);
  }
}

TEST(Json, ParsesValuesAndEscapes) {
  auto v = json::parse(
      " {\"s\":\"a\\u00e9\\ud83d\\ude00\\/\\n\",\"n\":-1.5e2,\"i\":9007199254740993,"
      "\"u\":18446744073709551615,\"t\":true,\"z\":null,\"e\":[]} ");
  const auto& o = v.as_object();
  EXPECT_EQ(o.at("s").as_string(), "a\xC3\xA9\xF0\x9F\x98\x80/\n");
  EXPECT_EQ(json::as_double(o.at("n")), -150.0);
  // Integers beyond 2^53 - 1 keep every digit.
  EXPECT_EQ(json::write(o.at("i")), "9007199254740993");
  // This is 2^64 - 1, too large for int64, so it keeps its digits only if the value is held as an
  // unsigned integer.
  EXPECT_EQ(json::write(o.at("u")), "18446744073709551615");
  EXPECT_TRUE(o.at("t").as_bool());
  EXPECT_TRUE(o.at("z").is_null());
  EXPECT_TRUE(o.at("e").as_array().empty());
  // A byte-order mark inside a string is kept as U+FEFF.
  EXPECT_EQ(json::parse("\"\xEF\xBB\xBFx\"").as_string(), "\xEF\xBB\xBFx");
}

TEST(Json, CompactWriter) {
  // Each pair is the input and the text expected back. Some literals are split before "2J" because
  // a C++ hex escape takes every hex digit that follows it: unsplit, \x9b would swallow the 2.
  // When adding cases, split in the same way before a digit or a letter from a to f.
  const std::pair<std::string, std::string> round_trips[] = {
      {"{\"b\":1,\"a\":2,\"c\":{\"z\":[],\"y\":{}}}", "{\"b\":1,\"a\":2,\"c\":{\"z\":[],\"y\":{}}}"},
      {"[ 1 , 2.0 , -0.0, 1e2, 100000000000000000000.0 ]", "[1,2,0,100,100000000000000000000]"},
      {"\"a/b\"", "\"a/b\""},
      // DEL and the C1 controls, which a terminal obeys (C2 9B is a CSI), are written as \u escapes too; the
      // other characters led by C2 (U+00A0..U+00BF) as they are.
      {"\"\\u0001\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\\"",
       "\"\\u0001\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"a\x7f\xC2\x80\xC2\x9b"
       "2J\xC2\x9F\xC2\xA0\xC2\xBF\"",
       "\"a\\u007f\\u0080\\u009b"
       "2J\\u009f\xC2\xA0\xC2\xBF\""},
      {"\"eight bytes and more\\u009b\\u007f\"", "\"eight bytes and more\\u009b\\u007f\""},
      {"\"\\u2028\xC3\xA9\"", "\"\xE2\x80\xA8\xC3\xA9\""},
      {"[null,true,false,\"\"]", "[null,true,false,\"\"]"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"{\"\\n\":0}", "{\"\\n\":0}"},
  };
  for (const auto& [in, want] : round_trips) {
    EXPECT_EQ(json::write(json::parse(in)), want) << in;
    // Writing what was written reads back to the same text.
    EXPECT_EQ(json::write(json::parse(json::write(json::parse(in)))), want) << in;
  }
  // Keys keep the order in which they were inserted, not sorted.
  json::object o;
  o["zeta"] = 1;
  o["alpha"] = 2;
  EXPECT_EQ(json::write(o), "{\"zeta\":1,\"alpha\":2}");
}

TEST(Json, Numbers) {
  // The switch between plain and exponent form is fixed on both sides: 1e20 is written out in full
  // and 1e21 is not; 0.000001 stays plain and 1e-7 does not. The literal 9007199254740993.0 is
  // 2^53 + 1, which no double holds, so it is already ...992 before the writer sees it.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-42.0, "-42"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {9007199254740993.0, "9007199254740992"},
      {0.000001, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-2.5e-10, "-2.5e-10"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // NaN and the infinities are left out of the reading back, since their text is "null" and the
  // number cannot be recovered from it.
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(json::format_number(d), want) << d;
    EXPECT_EQ(json::write(json::value(d)), want) << d;
    // Shortest round-trip: the text reads back as the same double.
    if (std::isfinite(d)) EXPECT_EQ(json::as_double(json::parse(want)), d == 0 ? 0.0 : d) << want;
  }
  // The magnitude, 2^63, is one more than int64 can hold, so the digits cannot be obtained by
  // first negating the value as an int64.
  EXPECT_EQ(json::write(json::value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(Json, PrettyWriter) {
  auto v = json::parse("{\"a\":[1,{\"b\":[]}],\"c\":{},\"d\":\"x/y\",\"e\":{\"f\":null}}");
  // Empty containers stay on one line at any level, and the text ends without a newline.
  EXPECT_EQ(json::write_pretty(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": []\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": \"x/y\",\n"
            "  \"e\": {\n"
            "    \"f\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::write_pretty(json::parse("[]")), "[]");
  EXPECT_EQ(json::write_pretty(json::parse("{}")), "{}");
  EXPECT_EQ(json::write_pretty(json::parse("2.5")), "2.5");
}

TEST(Json, DecodeErrorTexts) {
  EXPECT_EQ(json::kExpectedString, "String::from_json: expected string");
  EXPECT_EQ(json::kExpectedArray, "Array::from_json: expected array");
  EXPECT_EQ(json::missing_field("model"), "Missing field model");
  EXPECT_EQ(json::expected_object("Usage"), "Expected object to deserialize Usage");

  // Catches `DecodeError` alone; an exception of another type leaves the lambda and fails the
  // test.
  auto text_of = [](auto fn) {
    try {
      fn();
    } catch (const json::DecodeError& e) {
      return e.text();
    }
    // An explicit std::string, because the lambda's return type is deduced and both returns must
    // agree on it. The text matches none of the expected messages, so a reader that fails to throw
    // is noticed.
    return std::string("no error");
  };
  EXPECT_EQ(text_of([] { json::string_from_json(json::value(1)); }), json::kExpectedString);
  EXPECT_EQ(text_of([] { json::array_from_json(json::value("x")); }), json::kExpectedArray);
  EXPECT_EQ(text_of([] { json::object_from_json(json::value(nullptr), "Usage"); }),
            "Expected object to deserialize Usage");
  EXPECT_EQ(json::string_from_json(json::value("ok")), "ok");

  // The path shows where the value sits; the text is the message alone.
  json::DecodeError inner("Expected 'name' to be a string", {std::string("name")});
  // Elements are added from the inside out, as when nested decoders unwind: [name], then [0,
  // name], then [tools, 0, name]. The explicit size_t selects the index alternative of
  // `PathElement`, which is rendered as [0] rather than .0.
  auto outer = inner.prefixed(std::size_t{0}).prefixed(std::string("tools"));
  EXPECT_EQ(outer.path_text(), "$.tools[0].name");
  EXPECT_EQ(outer.text(), "Expected 'name' to be a string");
  // The JSON form carries the message only; a caller that needs the position must ask for the path
  // separately.
  EXPECT_EQ(platform::json::write(outer.to_json()), "\"Expected 'name' to be a string\"");
  EXPECT_EQ(json::DecodeError("m").path_text(), "$");
}

TEST(Json, NumberConversionsTruncateAndSaturate) {
  EXPECT_EQ(json::to_int64(1.9), 1);
  EXPECT_EQ(json::to_int64(-1.9), -1);
  EXPECT_EQ(json::to_int64(std::nan("")), 0);
  EXPECT_EQ(json::to_int64(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(json::to_int64(-1e300), std::numeric_limits<std::int64_t>::min());
  // Only a little above the int64 maximum of about 9.22e18, so it tests the bound itself where
  // 1e300 is far outside.
  EXPECT_EQ(json::to_int64(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(json::to_int32(3e9), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(json::to_int32(-3e9), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(json::to_uint32(-5.0), 0u);
  EXPECT_EQ(json::to_uint32(5e9), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(json::to_uint64(-0.5), 0u);
  EXPECT_EQ(json::to_uint64(1e20), std::numeric_limits<std::uint64_t>::max());
  // Would come back as 9007199254740992 if it passed through a double; the next case is an integer
  // beyond int64 and saturates.
  EXPECT_EQ(json::as_int64(json::parse("9007199254740993")), 9007199254740993);
  EXPECT_EQ(json::as_int64(json::parse("18446744073709551615")), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(json::as_int64(json::parse("-7.9")), -7);
  EXPECT_TRUE(json::is_number(json::parse("1")));
  EXPECT_FALSE(json::is_number(json::parse("\"1\"")));
  EXPECT_TRUE(std::isnan(json::as_double(json::parse("null"))));
}

}  // namespace

namespace {

// Writes `v` through the stream, containers opened and closed one by one down to `open_depth`, whole values
// below it.
void stream_into(json::TextStream& w, const json::value& v, int open_depth) {
  // `open_depth` falls by one per container. At 0 both container branches are skipped and a whole
  // subtree goes out in one `value` call; at 1 only the root is opened and its children are
  // written whole. A string reached by this walk goes through `string` at any depth, while one
  // inside a whole value is left to `value`.
  if (open_depth > 0 && v.is_object()) {
    w.begin_object();
    for (const auto& kv : v.get_object()) {
      w.key(kv.key());
      stream_into(w, kv.value(), open_depth - 1);
    }
    w.end_object();
  } else if (open_depth > 0 && v.is_array()) {
    w.begin_array();
    for (const auto& e : v.get_array()) stream_into(w, e, open_depth - 1);
    w.end_array();
  } else if (v.is_string()) {
    w.string(v.get_string());
  } else {
    w.value(v);
  }
}

// JSON text is UTF-8: a string or key holding bytes that are not (a path, an environment value) is written as
// text allows, whole or in pieces, so a strict reader takes every document written. A long string's pieces
// are cut at fixed sizes: a character across a cut stays whole, and a cut sequence becomes one U+FFFD.
TEST(JsonTextStream, BytesThatAreNotUtf8AreWrittenAsTextAllows) {
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(json::write(json::value("caf\xE9")), "\"caf" + replacement + "\"");
  // F0 9F 98 is a four-byte character lacking its last byte; the three bytes together give one
  // U+FFFD, not three.
  EXPECT_EQ(json::write(json::object{{"k\xFF", "\xF0\x9F\x98"}}),
            "{\"k" + replacement + "\":\"" + replacement + "\"}");
  std::string long_text;
  while (long_text.size() < std::size_t{300} * 1024) long_text += "w\xE9 \xC3\xA9 ";
  for (bool pretty : {false, true}) {
    std::string text;
    json::TextStream w([&](std::string_view piece) { text += piece; }, pretty);
    w.begin_object();
    w.key("/home/h\xE9");
    w.string(long_text);
    w.end_object();
    w.flush();
    EXPECT_TRUE(platform::utf::is_valid(text)) << pretty;
    const auto read = json::parse(text);
    // The reference decodes the whole string at once, so a replacement added or lost at a cut
    // between pieces shows up as a difference.
    EXPECT_EQ(std::string(read.as_object().at("/home/h" + replacement).as_string()),
              platform::utf::decode_lossy(long_text));
  }
}

TEST(JsonTextStream, WritesTheTextOfTheWholeValueWritersInBoundedPieces) {
  // Long strings with escapes and multi-byte characters across the piece boundaries.
  std::string lines;
  while (lines.size() < std::size_t{3} * 1024 * 1024) lines += "y\n\"é\\\x01 ";
  // A long string with nothing to escape, beside `lines`, where each round's 8 bytes grow to 16
  // when written.
  const std::string plain(std::size_t{200} * 1024, 'a');
  const json::value cases[] = {
      json::parse("{}"),
      json::parse("[]"),
      json::parse(R"({"a":[],"b":{},"c":[1,2.5,null,true,"x/y"],"d":{"e":{"f":[{"g":1}]}}})"),
      json::parse(R"([[[]],[{}],"s",-3])"),
      json::value(lines),
      json::object{{"name", "n"}, {"events", json::array{json::object{{"text", lines}}, plain}}, {"z", 0}},
  };
  for (bool pretty : {false, true}) {
    for (const auto& v : cases) {
      // For the last case, depth 0 writes the document whole, 1 opens the root and writes "events"
      // whole, and 3 also opens the array and the object in it, so that `lines` goes through
      // `string`.
      for (int depth : {0, 1, 3}) {
        std::string text;
        std::size_t largest = 0;
        json::TextStream w(
            [&](std::string_view piece) {
              text += piece;
              largest = std::max(largest, piece.size());
            },
            pretty);
        stream_into(w, v, depth);
        w.flush();
        const std::string expected = pretty ? json::write_pretty(v) : json::write(v);
        EXPECT_EQ(text.size(), expected.size()) << pretty << " " << depth;
        // Compared inside EXPECT_TRUE so that a failure prints the first 200 characters instead of
        // megabytes of text.
        EXPECT_TRUE(text == expected) << pretty << " " << depth << " " << expected.substr(0, 200);
        // `lines` alone is at least 3 MiB, so this bound holds only if a single string is split,
        // also when it is part of a whole value.
        EXPECT_LT(largest, 1024u * 1024) << "pieces stay small";
      }
    }
  }
}

// Values written alone at the depth where they sit in a document, then put there with `raw` (one at a time
// or several joined as the document joins them), give the document's own text.
TEST(JsonTextStream, RawTextsWrittenAtTheirDepthMakeTheWholeDocument) {
  const std::string big(std::size_t{100} * 1024, 'b');
  const json::array items{json::parse(R"({"a":[1,{"b":[]}],"c":{}})"),
                          json::value("s"),
                          json::array{},
                          json::parse(R"([[{"d":null}]])"),
                          json::value(big),
                          json::value(7)};
  const json::value document = json::object{{"name", "n"}, {"events", items}, {"z", json::object{}}};
  for (bool pretty : {false, true}) {
    auto alone = [pretty](const json::value& v) {
      std::string text;
      // The last argument is the depth at which the items sit: inside the root object and the
      // "events" array, hence 2. It affects the pretty form, where the members of the first item
      // must be indented by six spaces.
      json::TextStream w([&text](std::string_view piece) { text += piece; }, pretty, 2);
      w.value(v);
      w.flush();
      return text;
    };
    // Two levels of two spaces give the four after the newline. This joins items within one run;
    // the separator between two runs is left to the stream, so a run must not begin or end with
    // one.
    const std::string separator = pretty ? ",\n    " : ",";
    // With six items these give six, three and one `raw` calls, which must all produce the same
    // document.
    for (std::size_t joined : {1u, 2u, 6u}) {
      std::string text;
      json::TextStream w([&text](std::string_view piece) { text += piece; }, pretty);
      w.begin_object();
      w.key("name");
      w.string("n");
      w.key("events");
      w.begin_array();
      for (std::size_t i = 0; i < items.size(); i += joined) {
        std::string run;
        for (std::size_t k = i; k < std::min(items.size(), i + joined); ++k)
          run += (k == i ? "" : separator) + alone(items[k]);
        w.raw(run);
      }
      w.end_array();
      w.key("z");
      // `alone` writes for depth 2 although "z" sits one level higher; that makes no difference
      // here because an empty object is "{}" at any depth.
      w.raw(alone(json::object{}));
      w.end_object();
      const std::string expected = pretty ? json::write_pretty(document) : json::write(document);
      EXPECT_TRUE(text == expected) << pretty << " " << joined;
    }
  }
}

}  // namespace
