#include "internal/jsonx/jsonx.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "clock/timestamp.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace internal::jsonx {
namespace {

using platform::json::DecodeError;

// The document every case reads, found under $.items[3].
const boost::json::value& doc() {
  static const boost::json::value v = platform::json::parse(R"({
    "name": "alpha", "num": 5, "nothing": null, "flag": true, "flag_text": "true",
    "tags": ["a", "b"], "bad_tags": ["a", 1], "meta": {}, "id": "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0",
    "bad_id": "0f1e2d3c", "at": 1797742802999, "at_text": "42", "at_negative": -1
  })");
  return v;
}

const Path kBase{std::string("items"), std::size_t{3}};
Object obj() { return as_object(doc(), kBase); }

TEST(Jsonx, GetReturnsValuesIncludingNull) {
  ASSERT_NE(obj().get("nothing"), nullptr);
  EXPECT_TRUE(obj().get("nothing")->is_null());
  EXPECT_EQ(obj().get("absent"), nullptr);
  EXPECT_EQ(&obj().members(), &doc().get_object());  // a view, not a copy
}

TEST(Jsonx, Reads) {
  Object o = obj();
  EXPECT_EQ(o.required<std::string>("name", kBase), "alpha");
  EXPECT_EQ(o.optional<std::string>("name", kBase), "alpha");
  EXPECT_EQ(o.optional<std::string>("absent", kBase), std::nullopt);
  EXPECT_EQ(o.optional<std::string>("nothing", kBase), std::nullopt);
  EXPECT_EQ(o.optional<bool>("flag", kBase), true);
  EXPECT_EQ(o.optional<bool>("absent", kBase), std::nullopt);
  EXPECT_EQ(o.optional<std::vector<std::string>>("tags", kBase), (std::vector<std::string>{"a", "b"}));
  auto meta = o.optional<boost::json::value>("meta", kBase);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->is_object() && meta->get_object().empty());
  EXPECT_EQ(o.optional<boost::json::value>("nothing", kBase), std::nullopt);
  EXPECT_EQ(o.required<trelmont::uuid::Uuid>("id", kBase).to_string(),
            "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
  EXPECT_EQ(o.optional<clock_::Timestamp>("at", kBase)->value, 1797742802999);
  EXPECT_EQ(o.optional<clock_::Timestamp>("at_text", kBase)->value, 42);
  EXPECT_EQ(o.optional<clock_::Timestamp>("nothing", kBase), std::nullopt);
}

TEST(Jsonx, Errors) {
  struct Row {
    std::string_view label;
    std::function<void()> call;
    std::string message;
    std::string path;
  };
  Object o = obj();
  const Row rows[] = {
      {"required absent", [&] { o.required<std::string>("missing", kBase); }, "field 'missing' is required",
       "$.items[3].missing"},
      {"required on empty object", [&] { as_object(doc().at("meta"), {}).required<std::string>("name", {}); },
       "field 'name' is required", "$.name"},
      {"required key unescaped", [&] { o.required<std::string>("it's", kBase); }, "field 'it's' is required",
       "$.items[3].it's"},
      // A required value decodes at the object's own path, an optional one at the field's path.
      {"required text is number", [&] { o.required<std::string>("num", kBase); },
       "String::from_json: expected string", "$.items[3]"},
      {"required text is null", [&] { o.required<std::string>("nothing", kBase); },
       "String::from_json: expected string", "$.items[3]"},
      {"optional text is number", [&] { o.optional<std::string>("num", kBase); },
       "String::from_json: expected string", "$.items[3].num"},
      {"optional bool is text", [&] { o.optional<bool>("flag_text", kBase); },
       "Bool::from_json: expected boolean", "$.items[3].flag_text"},
      {"optional list not array", [&] { o.optional<std::vector<std::string>>("name", kBase); },
       "Array::from_json: expected array", "$.items[3].name"},
      {"optional list bad element", [&] { o.optional<std::vector<std::string>>("bad_tags", kBase); },
       "String::from_json: expected string", "$.items[3].bad_tags[1]"},
      {"required uuid malformed", [&] { o.required<trelmont::uuid::Uuid>("bad_id", kBase); },
       R"(Uuid::from_json: MissingDash(""))", "$.items[3]"},
      {"optional timestamp negative", [&] { o.optional<clock_::Timestamp>("at_negative", kBase); },
       "Timestamp::from_json: timestamp cannot be negative", "$.items[3].at_negative"},
      {"as_object on array", [&] { as_object(doc().at("tags"), kBase); }, "expected object", "$.items[3]"},
  };
  for (const auto& row : rows) {
    try {
      row.call();
      ADD_FAILURE() << row.label << ": no error";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.text(), row.message) << row.label;
      EXPECT_EQ(e.path_text(), row.path) << row.label;
    }
  }
}

// A type whose own decoder reports paths relative to its value.
struct Point {
  std::int64_t x = 0;
  static Point from_json(const boost::json::value& v) {
    if (!v.is_object() || !v.get_object().contains("x")) {
      throw DecodeError("Missing 'x' field", {std::string("x")});
    }
    return Point{v.at("x").as_int64()};
  }
};

TEST(Jsonx, PathlessDecoderGetsThePathInFront) {
  auto v = platform::json::parse(R"({"p": {"x": 3}, "q": {}})");
  Object o = as_object(v, kBase);
  EXPECT_EQ(o.optional<Point>("p", kBase)->x, 3);
  try {
    o.optional<Point>("q", kBase);
    ADD_FAILURE();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.path_text(), "$.items[3].q.x");
  }
}

}  // namespace
}  // namespace internal::jsonx

namespace internal::jsonx {
namespace {

TEST(Jsonx, Int32RuleAndPointerText) {
  struct Case {
    const char* json;
    std::optional<std::int32_t> value;
    const char* error;
  };
  const Case cases[] = {
      {"2.9", 2, nullptr},
      {"-0.5", 0, nullptr},
      {"2147483647", 2147483647, nullptr},
      {"-2147483648", -2147483648, nullptr},
      {"2147483648", std::nullopt, "Int::from_json: overflow"},
      {"3000000000", std::nullopt, "Int::from_json: overflow"},
      {"-2147483649", std::nullopt, "Int::from_json: overflow"},
      {"1e300", std::nullopt, "Int::from_json: overflow"},
      {"18446744073709551615", std::nullopt, "Int::from_json: overflow"},
      {"null", std::nullopt, "Int::from_json: expected number"},
      {"\"12\"", std::nullopt, "Int::from_json: expected number"},
  };
  for (const auto& c : cases) {
    auto v = platform::json::parse(c.json);
    if (c.value) {
      EXPECT_EQ(Decoder<std::int32_t>::decode(v, {}), *c.value) << c.json;
      continue;
    }
    try {
      Decoder<std::int32_t>::decode(v, Path{std::string("a/b~c"), std::size_t{2}});
      ADD_FAILURE() << c.json;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.decode_text(), std::string("JsonDecodeError((/a~1b~0c/2, ") + c.error + "))") << c.json;
    }
  }
  EXPECT_EQ(DecodeError("Missing field tags").decode_text(), "JsonDecodeError((, Missing field tags))");
}

}  // namespace
}  // namespace internal::jsonx
