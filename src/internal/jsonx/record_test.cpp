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
