// The declared-record writer and reader: member order, the missing member reported, type errors and their
// places, null against left out, unknown members, nested records and converters.
#include "internal/jsonx/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <utility>

namespace {

using boost::json::value;
using internal::jsonx::Path;

enum class Colour { Red, Blue };

constexpr std::array<std::pair<std::string_view, Colour>, 2> kColours = {
    {{"Red", Colour::Red}, {"Blue", Colour::Blue}}};
value colour_to_json(Colour c) { return value(internal::jsonx::enum_word(c, kColours)); }
Colour colour_from_json(const value& v, const Path& path) {
  return internal::jsonx::enum_from_words(v, path, "Colour", kColours);
}

struct Inner {
  std::string id;
  std::optional<std::int32_t> size;
  value to_json() const;
  static Inner from_json(const value& v, const Path& path);
};

struct Outer {
  std::string name;
  std::int32_t count = 0;
  Colour colour = Colour::Red;
  Inner inner;
  std::vector<Inner> items;
  std::optional<std::string> note;
  std::optional<std::string> owner;
  std::optional<value> extra;
  bool flag = true;
  std::optional<std::vector<std::string>> tags;
  std::vector<Colour> palette;
  value to_json() const;
  static Outer from_json(const value& v, const Path& path);
};

}  // namespace

namespace internal::jsonx {

JSONX_RECORD_FORM(Inner, field("id", &Inner::id), field("size", &Inner::size));

JSONX_RECORD_FORM(Outer, field("name", &R::name), field("count", &R::count),
                  field<Via<colour_to_json, colour_from_json>>("colour", &R::colour),
                  field("inner", &R::inner), field("items", &R::items), field("note", &R::note),
                  field("owner", &R::owner).or_null(), field("extra", &R::extra),
                  field("flag", &R::flag).defaulted(), field("tags", &R::tags),
                  field<ListOf<Via<colour_to_json, colour_from_json>>>("palette", &R::palette).defaulted());
JSONX_MISSING_ORDER(Outer, "items", "count", "name", "inner", "colour");

}  // namespace internal::jsonx

namespace {

JSONX_RECORD_CODECS(Inner, Outer)

// The record read at /list/2 and written again, or the decoding error's text.
std::string round_trip(std::string_view text) {
  try {
    return platform::json::write(
        Outer::from_json(platform::json::parse(text), {"list", std::size_t{2}}).to_json());
  } catch (const platform::json::DecodeError& e) {
    return e.decode_text();
  }
}

TEST(Record, ReadsAndWritesInDeclaredOrder) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string base = R"("name":"n","count":1,"colour":"Blue","inner":{"id":"i"},"items":[])";
  const Case cases[] = {
      // Members come out in table order whatever the input's order; absent optionals are left out, the
      // or_null one is written as null, unknown members are dropped.
      {R"({"items":[{"id":"a","size":2}],"inner":{"id":"i","x":1},"colour":"Red","count":2.9,"name":"n","z":0})",
       R"({"name":"n","count":2,"colour":"Red","inner":{"id":"i"},"items":[{"id":"a","size":2}],"owner":null,"flag":true,"palette":[]})"},
      // Present optionals, a raw null kept as it is, a defaulted member read, a null owner read as absent.
      {"{" + base + R"(,"note":"x","owner":null,"extra":null,"flag":false,"tags":["t"]})",
       R"({"name":"n","count":1,"colour":"Blue","inner":{"id":"i"},"items":[],"note":"x","owner":null,)"
       R"("extra":null,"flag":false,"tags":["t"],"palette":[]})"},
      {"{" + base + R"(,"owner":"o","extra":{"k":[1]}})",
       R"({"name":"n","count":1,"colour":"Blue","inner":{"id":"i"},"items":[],"owner":"o","extra":{"k":[1]},)"
       R"("flag":true,"palette":[]})"},
      // Not an object.
      {"[]", "JsonDecodeError((/list/2, Expected object to deserialize Outer))"},
      {"{" + base + R"(,"inner":5})",
       "JsonDecodeError((/list/2/inner, Expected object to deserialize Inner))"},
      // The missing member reported is the first absent one in the missing order, not the table's.
      {"{}", "JsonDecodeError((/list/2, Missing field items))"},
      {R"({"items":[]})", "JsonDecodeError((/list/2, Missing field count))"},
      {R"({"items":[],"count":1,"name":"n","inner":{"id":"i"}})",
       "JsonDecodeError((/list/2, Missing field colour))"},
      {R"({"inner":{}})", "JsonDecodeError((/list/2/inner, Missing field id))"},
      // A present member of the wrong type fails before any missing member, the first in table order.
      {R"({"tags":[1],"count":"1"})", "JsonDecodeError((/list/2/count, Int::from_json: expected number))"},
      {R"({"tags":["a",1]})", "JsonDecodeError((/list/2/tags/1, String::from_json: expected string))"},
      {R"({"count":3000000000})", "JsonDecodeError((/list/2/count, Int::from_json: overflow))"},
      // Enumeration words: a word, or an array led by one; each failure names the enumeration.
      {"{" + base + R"(,"palette":["Red",["Blue",7]]})",
       R"({"name":"n","count":1,"colour":"Blue","inner":{"id":"i"},"items":[],"owner":null,"flag":true,"palette":["Red","Blue"]})"},
      {R"({"colour":"Green"})",
       "JsonDecodeError((/list/2/colour, Unknown enum constructor Green when deserializing Colour))"},
      {R"({"colour":"red"})",
       "JsonDecodeError((/list/2/colour, Unknown enum constructor red when deserializing Colour))"},
      {R"({"palette":["Red",[]]})",
       "JsonDecodeError((/list/2/palette/1, Missing tag in array[0] when derserializing Colour))"},
      {R"({"palette":[[1]]})",
       "JsonDecodeError((/list/2/palette/0, Expected string tag at array[0] when derserializing Colour))"},
      {R"({"palette":[{}]})",
       "JsonDecodeError((/list/2/palette/0, Expected string or array for tag in enum when derserializing "
       "Colour))"},
      {R"({"palette":"Red"})", "JsonDecodeError((/list/2/palette, Array::from_json: expected array))"},
      // A present null fails like a wrong type, except for raw and or_null members.
      {"{" + base + R"(,"note":null})",
       "JsonDecodeError((/list/2/note, String::from_json: expected string))"},
      {"{" + base + R"(,"flag":null})", "JsonDecodeError((/list/2/flag, Bool::from_json: expected boolean))"},
      {"{" + base + R"(,"owner":1})", "JsonDecodeError((/list/2/owner, String::from_json: expected string))"},
      // Lists: not an array, and an element's error at its index below the list.
      {R"({"items":{}})", "JsonDecodeError((/list/2/items, Array::from_json: expected array))"},
      {R"({"items":[{"id":"a"},{"id":"b","size":"s"}]})",
       "JsonDecodeError((/list/2/items/1/size, Int::from_json: expected number))"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.expected) << c.input;
}

// Forms the writer and reader refuse to compile: a missing order naming an optional member, a key twice.
struct Bad {
  std::string a;
  std::optional<std::string> b;
};
struct Dup {
  std::string a;
  std::string b;
};

}  // namespace

template <>
struct internal::jsonx::RecordForm<Bad> {
  static constexpr auto fields = std::tuple{field("a", &Bad::a), field("b", &Bad::b)};
  static constexpr std::array<std::string_view, 2> missing_order{"a", "b"};
};
template <>
struct internal::jsonx::RecordForm<Dup> {
  static constexpr auto fields = std::tuple{field("a", &Dup::a), field("a", &Dup::b)};
};

namespace {

TEST(Record, UnsoundFormsAreRejectedWhenCompiled) {
  static_assert(internal::jsonx::record_detail::form_is_sound<Outer>());
  static_assert(!internal::jsonx::record_detail::form_is_sound<Bad>());
  static_assert(!internal::jsonx::record_detail::form_is_sound<Dup>());
}

}  // namespace

// ---- lenient reading ----

namespace {

// A member written where its record points at it; read leniently as a pointer into the value read.
struct Held {
  template <class T>
  static value encode(const T* held) {
    return value(*held);
  }
  template <class P>
  static std::optional<P> lenient(const value& v) {
    return internal::jsonx::Lenient<P>::read(v);
  }
};

struct Stored {
  std::string name = "initial";
  std::int32_t count = 7;
  std::int64_t at = 0;
  bool flag = true;
  std::optional<std::string> note;
  Inner inner;
  std::vector<std::string> tags;
  boost::json::object extra;
  boost::json::array list;
  value raw;
  const boost::json::object* held = nullptr;
};

}  // namespace

namespace internal::jsonx {

JSONX_RECORD_FORM(Stored, field("name", &R::name), field("count", &R::count), field("at", &R::at),
                  field("flag", &R::flag), field("note", &R::note), field("inner", &R::inner),
                  field("tags", &R::tags), field("extra", &R::extra), field("list", &R::list),
                  field("raw", &R::raw), field<Held>("held", &R::held));

}  // namespace internal::jsonx

namespace {

using internal::jsonx::lenient_field;
using internal::jsonx::lenient_view;
using internal::jsonx::read_lenient;

// The members of a lenient read as one line ("held" says whether it points at the value's own member).
std::string lenient_text(const value& v, const Stored& read) {
  auto out = platform::json::object{{"name", read.name},
                                    {"count", read.count},
                                    {"at", read.at},
                                    {"flag", read.flag},
                                    {"note", read.note ? value(*read.note) : value(nullptr)},
                                    {"inner", read.inner.to_json()},
                                    {"tags", boost::json::value_from(read.tags)},
                                    {"extra", read.extra},
                                    {"list", read.list},
                                    {"raw", read.raw}};
  const auto* own = v.is_object() ? v.get_object().if_contains("held") : nullptr;
  out["held"] = read.held == nullptr ? "none" : own != nullptr && read.held == own->if_object() ? "own" : "?";
  return platform::json::write(out);
}

TEST(RecordLenient, AMemberOutOfItsFormReadsAsItsDefault) {
  struct Case {
    std::string input;
    std::string read;  // the members read that are not blank
  };
  const Case cases[] = {
      // Not an object, an empty one: every member blank (not the record's initial values).
      {"[]", "{}"},
      {"{}", "{}"},
      // Members of the wrong kind, null included, read as blank; unknown members are ignored.
      {R"({"name":1,"count":"1","at":true,"flag":"yes","note":null,"inner":5,"tags":"a","extra":[],"list":{},"held":[],"z":1})",
       "{}"},
      // Members of their own kinds.
      {R"({"name":"n","count":3,"at":-4,"flag":true,"note":"x","inner":{"id":"i","size":2},"tags":["t"],"extra":{"k":1},"list":[1],"raw":{"r":[]},"held":{"h":1}})",
       R"({"name":"n","count":3,"at":-4,"flag":true,"note":"x","inner":{"id":"i","size":2},"tags":["t"],"extra":{"k":1},"list":[1],"raw":{"r":[]},"held":"own"})"},
      // 32-bit numbers: in range only, checked before a fraction is cut; never wrapped.
      {R"({"count":2.9})", R"({"count":2})"},
      {R"({"count":-0.5})", "{}"},
      {R"({"count":2147483647})", R"({"count":2147483647})"},
      {R"({"count":-2147483648})", R"({"count":-2147483648})"},
      {R"({"count":4294967297})", "{}"},
      {R"({"count":-2147483649})", "{}"},
      {R"({"count":2147483647.5})", "{}"},
      {R"({"count":1e300})", "{}"},
      // 64-bit numbers: integers in range, finite numbers truncated in range; no text.
      {R"({"at":9223372036854775807})", R"({"at":9223372036854775807})"},
      {R"({"at":-3.7})", R"({"at":-3})"},
      {R"({"at":18446744073709551615})", "{}"},
      {R"({"at":1e19})", "{}"},
      {R"({"at":"12"})", "{}"},
      // A nested record reads the same way; a list keeps the elements of its form.
      {R"({"inner":{"id":5,"size":3000000000},"tags":["a",1,"b",null]})", R"({"tags":["a","b"]})"},
      // A raw member is any value.
      {R"({"raw":"text"})", R"({"raw":"text"})"},
  };
  const auto blank = platform::json::parse(
      R"({"name":"","count":0,"at":0,"flag":false,"note":null,"inner":{"id":""},"tags":[],"extra":{},"list":[],"raw":null,"held":"none"})");
  for (const auto& c : cases) {
    auto expected = blank.as_object();
    const auto read = platform::json::parse(c.read);
    for (const auto& member : read.as_object()) expected[member.key()] = member.value();
    auto v = platform::json::parse(c.input);
    EXPECT_EQ(lenient_text(v, read_lenient<Stored>(v)), platform::json::write(expected)) << c.input;
  }
}

TEST(RecordLenient, TheCallersFallbackStandsForWhatIsNotRead) {
  Stored fallback;
  fallback.name = "kept";
  fallback.note = "kept";
  fallback.tags = {"kept"};
  auto v = platform::json::parse(R"({"name":7,"count":9,"note":null,"tags":["new"],"flag":false})");
  auto read = read_lenient(v, fallback);
  EXPECT_EQ(read.name, "kept");
  EXPECT_EQ(read.count, 9);
  EXPECT_EQ(read.note, "kept");
  EXPECT_EQ(read.tags, std::vector<std::string>{"new"});
  EXPECT_FALSE(read.flag);
  EXPECT_EQ(read.at, 0);
  EXPECT_EQ(read_lenient(value(3), fallback).name, "kept");
}

TEST(RecordLenient, OneMemberByItsFormAsAValueOrAView) {
  auto v = platform::json::parse(R"({"name":"n","count":3000000000,"extra":{"k":1},"list":[2],"note":"x"})");
  const auto& object = v.get_object();
  EXPECT_EQ(lenient_field<&Stored::name>(v), "n");
  EXPECT_EQ(lenient_field<&Stored::count>(v), std::nullopt);  // out of range, not wrapped
  EXPECT_EQ(lenient_field<&Stored::note>(object), "x");
  EXPECT_EQ(lenient_field<&Stored::flag>(object), std::nullopt);
  EXPECT_EQ(lenient_field<&Stored::name>(value(1)), std::nullopt);
  // Views point into the value read.
  auto name = lenient_view<&Stored::name>(object);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->data(), object.at("name").get_string().data());
  EXPECT_EQ(lenient_view<&Stored::extra>(v), &object.at("extra").get_object());
  EXPECT_EQ(lenient_view<&Stored::list>(v), &object.at("list").get_array());
  EXPECT_EQ(lenient_view<&Stored::list>(platform::json::parse(R"({"list":{}})")), std::nullopt);
  EXPECT_EQ(lenient_view<&Stored::count>(v), std::nullopt);
}

}  // namespace
