#include "internal/buildinfo/version.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/buildinfo/parse_int.hpp"
#include "platform/json/value.hpp"

namespace internal::buildinfo {
namespace {

TEST(ParseInt, AcceptedForms) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"1_000_000", 1000000},
      {"0x1F", 31},
      {"0XfF", 255},
      {"-0x10", -16},
      {"0o17", 15},
      {"0b101", 5},
      {"0x_ff", 255},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int64(c.text), c.want) << c.text;
}

TEST(ParseInt, Errors) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", kInvalidSyntax},
      {"-", kInvalidSyntax},
      {"0x", kInvalidSyntax},
      {" 1", kInvalidSyntax},
      {"1 ", kInvalidSyntax},
      {"12.9", kInvalidSyntax},
      {"1__0", kInvalidSyntax},
      {"_1", kInvalidSyntax},
      {"1_", kInvalidSyntax},
      {"0b2", kInvalidSyntax},
      {"abc", kInvalidSyntax},
      {"9223372036854775808", kOutOfRange},
      {"-9223372036854775809", kOutOfRange},
      {"99999999999999999999999", kOutOfRange},
  };
  for (const auto& c : cases) {
    try {
      parse_int64(c.text);
      ADD_FAILURE() << "no error for '" << c.text << "'";
    } catch (const IntParseError& e) {
      EXPECT_EQ(e.text(), c.want) << c.text;
    }
  }
  EXPECT_EQ(parse_int32("2147483647"), INT32_MAX);
  EXPECT_EQ(parse_int32("-2147483648"), INT32_MIN);
  EXPECT_THROW(parse_int32("2147483648"), IntParseError);
}

TEST(Version, ParsePrintAndJson) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  const Case cases[] = {
      {"0.1.4+2638.232248bf",
       R"({"major":0,"minor":1,"patch":4,"build":{"number":2638,"commit":"232248bf"}})"},
      {"1.2.3", R"({"major":1,"minor":2,"patch":3})"},
      {"10.0.7+1.  x ", R"({"major":10,"minor":0,"patch":7,"build":{"number":1,"commit":"  x "}})"},
      {"-1.2.3", R"({"major":-1,"minor":2,"patch":3})"},
  };
  for (const auto& c : cases) {
    Version v = Version::parse(c.text);
    EXPECT_EQ(v.to_string(), c.text);
    std::ostringstream out;
    out << v;
    EXPECT_EQ(out.str(), c.text);
    EXPECT_EQ(platform::json::write(v.to_json()), c.json) << c.text;
  }
  const Version& own = version();
  EXPECT_EQ(own.major, 0);
  EXPECT_EQ(own.minor, 1);
  EXPECT_EQ(own.patch, 4);
  ASSERT_TRUE(own.build);
  EXPECT_EQ(own.build->number, 2638);
  EXPECT_EQ(own.build->commit, "232248bf");
}

TEST(Version, ParseErrors) {
  struct Case {
    std::string_view text;
    std::string_view message;  // the failure's message after " FAILED: ", or an integer error's text
  };
  const Case cases[] = {
      {"", "Invalid version string format: "},
      {"1.2", "Invalid version string format: 1.2"},
      {"1.2.3.4", "Invalid version string format: 1.2.3.4"},
      {"1.2.3+4+5", "Invalid version string format: 1.2.3+4+5"},
      {"1.2+4.a", "Invalid version string format: 1.2"},
      {"1.2.3+", "Invalid version build format: "},
      {"1.2.3+7", "Invalid version build format: 7"},
      {"1.2.3+7.a.b", "Invalid version build format: 7.a.b"},
      {"1.2.3+7.  ", "Invalid version build commit: 7.  "},
      {"1.2.3+7.", "Invalid version build commit: 7."},
      {"1.2.x", kInvalidSyntax},
      {"1.2.3+x.abc", kInvalidSyntax},
      {"1.2147483648.0", kOutOfRange},
      {"1.2.3+2147483648.a", kOutOfRange},
  };
  for (const auto& c : cases) {
    try {
      Version::parse(c.text);
      ADD_FAILURE() << "no error for '" << c.text << "'";
    } catch (const platform::Failure& e) {
      const std::string& m = e.message();
      auto at = m.find(" FAILED: ");
      ASSERT_NE(at, std::string::npos) << m;
      EXPECT_NE(m.find("internal/buildinfo/version.cpp:"), std::string::npos) << m;
      EXPECT_EQ(m.substr(at + 9), c.message) << c.text;
      EXPECT_EQ(e.text(), "Failure(" + m + ")");
    } catch (const IntParseError& e) {
      EXPECT_EQ(e.text(), c.message) << c.text;
    }
  }
}

TEST(Version, Ordering) {
  struct Case {
    std::string_view a, b;
    int want;  // sign of compare(a, b)
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3+1.a", -1},      {"1.2.3+1.a", "1.2.3+1.b", 0}, {"1.10.0", "1.9.9", 1},
      {"1.2.3+2.a", "1.2.3+10.a", -1}, {"2.0.0", "1.99.99+5.z", 1},   {"1.2.3", "1.2.3", 0},
      {"1.2.4", "1.2.3+9.x", 1},
  };
  for (const auto& c : cases) {
    auto a = Version::parse(c.a), b = Version::parse(c.b);
    auto ord = a.compare(b);
    int sign = ord < 0 ? -1 : ord > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(a == b, c.want == 0);
    EXPECT_EQ(a < b, c.want < 0);
    EXPECT_EQ(b < a, c.want > 0);
  }
}

}  // namespace
}  // namespace internal::buildinfo
