#pragma once
// Records declared once: a record whose JSON form is a plain list of members states that list in one table,
// and one writer and one strict reader serve every such record.
//
//   JSONX_RECORD_FORM(HealthPayload,                        // named "HealthPayload" in errors
//                     field("status", &R::status),           // required: the member is no optional
//                     field("uptime_ms", &R::uptime_ms),     // optional: absent is left out
//                     field("owner", &R::owner).or_null(),   // optional written and read as null
//                     field<Via<to_word, from_word>>("mode", &R::mode));  // a form of its own
//   // Which absent required member is reported first, where not the table's order.
//   JSONX_MISSING_ORDER(HealthPayload, "mode", "status");
//
//   JSONX_RECORD_CODECS(HealthPayload, OtherRecord)  // R::to_json() and R::from_json(v, path) of each
//   JSONX_RECORD_WRITERS(HealthEvent)                  // R::to_json() alone
//   JSONX_RECORD_READERS(HealthQuery)                  // R::from_json(v, path) alone
//
// Writing: members in table order; a required member always; an absent optional left out, or null with
// `or_null()`. Reading (RecordReader's discipline): a value that is not an object fails with "Expected object
// to deserialize <name>"; present members decode in table order, each at the record's path extended by its
// key, and the first failure is the error (a present null fails like a wrong type, except under `or_null()`
// and for raw JSON members); then the first absent required member in `missing_order` (the table's order
// when the form names none) fails with "Missing field <key>" at the record's path. Unknown members are
// ignored. A member under `defaulted()` may be absent and then keeps the record's default.
//
// A member's natural form: text, bool, 32/64-bit integers, raw JSON values and objects, lists of these, and
// records with their own to_json / from_json (Decoder<T>). Any other form is a converter: a type with
// `static Json encode(const T&)` and `static T decode(const Json&, const Path&)`; `Via<encode, decode>`
// makes one of two functions, `ListOf<C>` a list of such members. Records sharing members may build their
// tables with std::tuple_cat from a group of fields: such a form, or one whose name is not its type's, is a
// RecordForm<R> specialisation written out, with members `name`, `fields` and, where needed,
// `missing_order`. The table is checked when compiled: keys are unique, and the missing order names each
// required member exactly once and nothing else.
//
// Lenient reading, for stored records taken as they stand (never failing): `read_lenient<R>(v)` reads every
// member present in its own form and leaves the others blank (or as in a fallback record given);
// `lenient_field<&R::m>(v)` and `lenient_view<&R::m>(v)` read one member by its key and form in the table,
// as a value or as a view into `v`. The member forms are lenient.hpp's.

#include <array>
#include <boost/json.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/jsonx/jsonx.hpp"
#include "internal/jsonx/lenient.hpp"
#include "internal/jsonx/record_reader.hpp"

namespace internal::jsonx {

// Specialised for each declared record (see above).
template <class R>
struct RecordForm;

// Specialised (JSONX_MISSING_ORDER) for a record whose absent required members are reported in an order of
// their own.
template <class R>
struct MissingOrder {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A member in its natural JSON form.
template <class T>
struct Natural {
  static boost::json::value encode(const T& v) {
    if constexpr (requires { v.to_json(); }) {
      return v.to_json();
    } else if constexpr (IsVector<T>::value) {
      boost::json::array out;
      out.reserve(v.size());
      for (const auto& item : v) out.push_back(Natural<typename T::value_type>::encode(item));
      return out;
    } else {
      return boost::json::value(v);
    }
  }
  static T decode(const boost::json::value& v, const Path& path) {
    if constexpr (IsVector<T>::value)
      return decode_array<typename T::value_type>(v, path);
    else
      return Decoder<T>::decode(v, path);
  }
  static std::optional<T> lenient(const boost::json::value& v) { return Lenient<T>::read(v); }
};

// A converter made of a pair of functions: `Encode(value)` gives the JSON value, `Decode(value, path)` the
// member's value or a DecodeError at the path.
template <auto Encode, auto Decode>
struct Via {
  template <class T>
  static boost::json::value encode(const T& v) {
    return boost::json::value(Encode(v));
  }
  static auto decode(const boost::json::value& v, const Path& path) { return Decode(v, path); }
};

// A list whose elements take the form of the converter `Elem`: a JSON array, each element at the list's path
// extended by its index; anything else raises "Array::from_json: expected array".
template <class Elem>
struct ListOf {
  template <class T>
  static boost::json::value encode(const std::vector<T>& items) {
    boost::json::array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(Elem::encode(item));
    return out;
  }
  static auto decode(const boost::json::value& v, const Path& path) {
    const auto* array = v.if_array();
    if (!array) throw platform::json::DecodeError(std::string(platform::json::kExpectedArray), path);
    std::vector<decltype(Elem::decode(v, path))> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      Path at = path;
      at.emplace_back(i);
      out.push_back(Elem::decode((*array)[i], at));
    }
    return out;
  }
};

// The case name of an enumeration's JSON form: a JSON string, or an array whose element 0 is one (later
// elements ignored). Failures end with " when derserializing <type>": "Missing tag in array[0]" for an empty
// array, "Expected string tag at array[0]" when element 0 is no string, "Expected string or array for tag in
// enum" for any other value.
std::string enum_tag(const boost::json::value& v, const Path& path, std::string_view type);

// The enumeration case whose word `enum_tag` reads, or "Unknown enum constructor <word> when deserializing
// <type>" at `path`.
template <class E, std::size_t N>
E enum_from_words(const boost::json::value& v, const Path& path, std::string_view type,
                  const std::array<std::pair<std::string_view, E>, N>& cases) {
  const std::string word = enum_tag(v, path, type);
  for (const auto& [case_word, value] : cases)
    if (case_word == word) return value;
  throw platform::json::DecodeError(
      "Unknown enum constructor " + word + " when deserializing " + std::string(type), path);
}

// The case's word (the first case's when `value` is none of them).
template <class E, std::size_t N>
std::string_view enum_word(E value, const std::array<std::pair<std::string_view, E>, N>& cases) {
  for (const auto& [word, case_value] : cases)
    if (case_value == value) return word;
  return cases[0].first;
}

enum class Presence : unsigned char { Required, Optional, Defaulted };

// One member of a record's form; built with `field`.
template <class R, class M, class Conv>
struct Field {
  using record_type = R;
  using member_type = M;
  using converter = Conv;

  std::string_view key;
  M R::* member;
  Presence presence;
  bool null_when_absent = false;

  // An optional member whose absence is written as null, and read back from null (or an absent key).
  constexpr Field or_null() const {
    static_assert(IsOptional<M>::value, "or_null() is for std::optional members");
    Field out = *this;
    out.null_when_absent = true;
    return out;
  }
  // A member that may be absent when read; it then keeps its value in a default-made record.
  constexpr Field defaulted() const {
    static_assert(!IsOptional<M>::value, "an optional member is never required");
    Field out = *this;
    out.presence = Presence::Defaulted;
    return out;
  }
};

template <class M>
struct ValueOf {
  using type = M;
};
template <class M>
struct ValueOf<std::optional<M>> {
  using type = M;
};

// A member of the form: required unless it is a std::optional. `Conv` is the member's converter (of the
// optional's value for optional members); the natural form unless given.
template <class Conv = void, class R, class M>
constexpr auto field(std::string_view key, M R::* member) {
  using C = std::conditional_t<std::is_void_v<Conv>, Natural<typename ValueOf<M>::type>, Conv>;
  return Field<R, M, C>{key, member, IsOptional<M>::value ? Presence::Optional : Presence::Required};
}

namespace record_detail {

template <class R>
constexpr bool has_missing_order =
    requires { RecordForm<R>::missing_order; } || requires { MissingOrder<R>::keys; };

template <class R>
constexpr const auto& missing_order_of() {
  if constexpr (requires { RecordForm<R>::missing_order; }) {
    return RecordForm<R>::missing_order;
  } else {
    return MissingOrder<R>::keys;
  }
}

// The record's name without its namespaces: "job::JobRun" is "JobRun".
consteval std::string_view unqualified(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The form is sound: keys unique, and the missing order (when given) lists each required key once and no
// other key.
template <class R>
consteval bool form_is_sound() {
  constexpr auto& fields = RecordForm<R>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  std::array<std::string_view, n> keys{};
  std::array<bool, n> required{};
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((keys[i] = f.key, required[i] = f.presence == Presence::Required, ++i), ...);
      },
      fields);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (keys[i] == keys[j]) return false;
  if constexpr (has_missing_order<R>) {
    std::size_t required_count = 0;
    for (std::size_t i = 0; i < n; ++i) required_count += required[i] ? 1 : 0;
    const auto& order = missing_order_of<R>();
    if (order.size() != required_count) return false;
    for (std::string_view key : order) {
      std::size_t hits = 0;
      for (std::size_t i = 0; i < n; ++i) hits += (keys[i] == key && required[i]) ? 1 : 0;
      if (hits != 1) return false;
    }
  }
  return true;
}

template <class R, class M, class C>
void write_field(boost::json::object& out, const R& record, const Field<R, M, C>& f) {
  const M& value = record.*f.member;
  if constexpr (IsOptional<M>::value) {
    if (value)
      out.emplace(f.key, C::encode(*value));
    else if (f.null_when_absent)
      out.emplace(f.key, nullptr);
  } else {
    out.emplace(f.key, C::encode(value));
  }
}

template <class R, class M, class C>
void read_field(const RecordReader& reader, R& record, const Field<R, M, C>& f) {
  const boost::json::value* v = reader.find(f.key);
  if (v == nullptr) return;
  if constexpr (IsOptional<M>::value) {
    if (f.null_when_absent && v->is_null()) return;
  }
  record.*f.member = C::decode(*v, with_key(reader.path(), f.key));
}

}  // namespace record_detail

// The record's JSON object, members in its form's order.
template <class R>
boost::json::value write_record(const R& record) {
  static_assert(record_detail::form_is_sound<R>(),
                "duplicate key, or missing_order unlike the required keys");
  boost::json::object out;
  out.reserve(std::tuple_size_v<std::remove_cvref_t<decltype(RecordForm<R>::fields)>>);
  std::apply([&](const auto&... f) { (record_detail::write_field(out, record, f), ...); },
             RecordForm<R>::fields);
  return out;
}

// The record read from `v` (at `path` in its document), or a platform::json::DecodeError.
template <class R>
R read_record(const boost::json::value& v, const Path& path) {
  static_assert(record_detail::form_is_sound<R>(),
                "duplicate key, or missing_order unlike the required keys");
  RecordReader reader(v, path, RecordForm<R>::name);
  R out{};
  std::apply([&](const auto&... f) { (record_detail::read_field(reader, out, f), ...); },
             RecordForm<R>::fields);
  if constexpr (record_detail::has_missing_order<R>) {
    for (std::string_view key : record_detail::missing_order_of<R>())
      if (reader.find(key) == nullptr) reader.missing(key);
  } else {
    std::apply(
        [&](const auto&... f) {
          ((f.presence == Presence::Required && reader.find(f.key) == nullptr ? reader.missing(f.key)
                                                                              : void()),
           ...);
        },
        RecordForm<R>::fields);
  }
  return out;
}

// ---- Lenient reading ----

// A declared record read leniently is a record (Lenient<R>): an object, read as read_lenient reads it.
template <class R>
  requires requires { RecordForm<R>::fields; }
struct Lenient<R> {
  static std::optional<R> read(const boost::json::value& v);
};

namespace record_detail {

template <class M>
struct MemberPointer;
template <class R, class M>
struct MemberPointer<M R::*> {
  using record = R;
};

// A member's value read leniently by its converter: the converter's own `lenient`, the natural one's
// through Lenient<V>.
template <class C, class V>
std::optional<V> lenient_of(const boost::json::value& v) {
  if constexpr (requires { C::template lenient<V>(v); }) {
    return C::template lenient<V>(v);
  } else {
    static_assert(requires { C::lenient(v); }, "the member's converter has no lenient reading");
    return C::lenient(v);
  }
}

// What a member holds when nothing is read: its type's own default, a record's members each blank.
template <class M>
M blank_value() {
  if constexpr (requires { RecordForm<M>::fields; }) {
    M out{};
    std::apply(
        [&](const auto&... f) {
          ((out.*f.member = blank_value<typename std::remove_cvref_t<decltype(f)>::member_type>()), ...);
        },
        RecordForm<M>::fields);
    return out;
  } else {
    return M{};
  }
}

template <class R, class M, class C>
void read_field_lenient(const boost::json::object& object, R& record, const Field<R, M, C>& f) {
  const boost::json::value* v = object.if_contains(f.key);
  if (v == nullptr) return;
  auto read = lenient_of<C, typename ValueOf<M>::type>(*v);
  if (!read) return;
  if constexpr (IsOptional<M>::value)
    record.*f.member = std::move(read);
  else
    record.*f.member = std::move(*read);
}

template <auto Member, class F>
consteval bool is_member(const F& f) {
  if constexpr (std::is_same_v<decltype(f.member), decltype(Member)>)
    return f.member == Member;
  else
    return false;
}

// The index of the member's field in its record's form (the form's size when it has none).
template <auto Member, class Fields, std::size_t... I>
consteval std::size_t field_index(const Fields& fields, std::index_sequence<I...>) {
  std::size_t found = sizeof...(I);
  ((is_member<Member>(std::get<I>(fields)) ? void(found = I) : void()), ...);
  return found;
}

template <auto Member>
constexpr const auto& field_of() {
  using R = typename MemberPointer<decltype(Member)>::record;
  constexpr auto& fields = RecordForm<R>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  constexpr std::size_t index = field_index<Member>(fields, std::make_index_sequence<n>{});
  static_assert(index < n, "the member is not in its record's form");
  return std::get<index>(fields);
}

inline const boost::json::value* member_at(const boost::json::value& v, std::string_view key) {
  const auto* object = v.if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}
inline const boost::json::value* member_at(const boost::json::object& object, std::string_view key) {
  return object.if_contains(key);
}

// A view of a member's type: text as std::string_view, objects and lists as pointers, others as they are.
template <class V>
struct ViewOf {
  using type = V;
};
template <>
struct ViewOf<std::string> {
  using type = std::string_view;
};
template <>
struct ViewOf<boost::json::object> {
  using type = const boost::json::object*;
};
template <>
struct ViewOf<boost::json::array> {
  using type = const boost::json::array*;
};

}  // namespace record_detail

// Reading a declared record as it stands, never failing (stored records a reader takes as they are, where
// the strict reader would refuse them): a value that is not an object is `fallback` itself; a member that is
// absent, or present in another form than its own (null included, but for raw JSON members), keeps its value
// in `fallback`; a present member of its form replaces it. Members read in the forms of lenient.hpp (numbers
// only in their type's range), records in this same way, converters through their `lenient(value)` (a member
// whose converter has none cannot be read leniently). Unknown members are ignored.
template <class R>
R read_lenient(const boost::json::value& v, R fallback) {
  if (const auto* object = v.if_object())
    std::apply([&](const auto&... f) { (record_detail::read_field_lenient(*object, fallback, f), ...); },
               RecordForm<R>::fields);
  return fallback;
}
// The same with every member of the form blank: its type's default ("", 0, false, empty, none), not the
// record's initial value, so a member the stored record lacks never reads as a value it did not hold.
template <class R>
R read_lenient(const boost::json::value& v) {
  return read_lenient(v, record_detail::blank_value<R>());
}

template <class R>
  requires requires { RecordForm<R>::fields; }
std::optional<R> Lenient<R>::read(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  return read_lenient<R>(v);
}

// One member of a declared record read leniently from `v` (an object, or any value), by its key and form in
// the record's form: the value when present in its own form, else nothing (`.value_or(fallback)`).
//   auto status = lenient_field<&Receipt::status>(payload).value_or("");
template <auto Member, class V>
auto lenient_field(const V& v) {
  constexpr const auto& f = record_detail::field_of<Member>();
  using F = std::remove_cvref_t<decltype(f)>;
  using T = typename ValueOf<typename F::member_type>::type;
  const boost::json::value* member = record_detail::member_at(v, f.key);
  if (member == nullptr) return std::optional<T>();
  return record_detail::lenient_of<typename F::converter, T>(*member);
}

// The same as a view into `v`, which must outlive it: text as std::string_view, an object or a list as a
// pointer to it (members of the natural forms; others as lenient_field reads them).
template <auto Member, class V>
auto lenient_view(const V& v) {
  constexpr const auto& f = record_detail::field_of<Member>();
  using F = std::remove_cvref_t<decltype(f)>;
  using T = typename ValueOf<typename F::member_type>::type;
  using W = typename record_detail::ViewOf<T>::type;
  if constexpr (std::is_same_v<W, T>) {
    return lenient_field<Member>(v);
  } else {
    static_assert(std::is_same_v<typename F::converter, Natural<T>>,
                  "a view is of a member in its natural form");
    const boost::json::value* member = record_detail::member_at(v, f.key);
    if (member == nullptr) return std::optional<W>();
    return Lenient<W>::read(*member);
  }
}

}  // namespace internal::jsonx

// Declares record T's form in one statement, inside namespace internal::jsonx: its members in write order
// (`R` names T in them); its name in errors is T's own name without its namespaces.
#define JSONX_RECORD_FORM(T, ...)                                                               \
  template <>                                                                                   \
  struct RecordForm<T> {                                                                        \
    using R = T;                                                                                \
    static constexpr std::string_view name = ::internal::jsonx::record_detail::unqualified(#T); \
    static constexpr auto fields = std::tuple{__VA_ARGS__};                                     \
  }
// The order in which record T's absent required members are reported, where it is not its table's order.
#define JSONX_MISSING_ORDER(T, ...)                                              \
  template <>                                                                    \
  struct MissingOrder<T> {                                                       \
    static constexpr auto keys = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

// Defines `R::to_json() const` and `static R R::from_json(const boost::json::value&, const Path&)` of each
// record named, from its form: the two members every declared record has, stated once per file. Use it in the
// namespace of the records, after their forms.
#define JSONX_RECORD_CODECS(...) \
  BOOST_PP_SEQ_FOR_EACH(JSONX_RECORD_CODECS_ONE_, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))
// Defines `R::to_json() const` of each record named: records that are only ever written.
#define JSONX_RECORD_WRITERS(...) \
  BOOST_PP_SEQ_FOR_EACH(JSONX_RECORD_WRITERS_ONE_, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))
// Defines `static R R::from_json(const boost::json::value&, const Path&)` of each record named: records that
// are only ever read.
#define JSONX_RECORD_READERS(...) \
  BOOST_PP_SEQ_FOR_EACH(JSONX_RECORD_READERS_ONE_, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))
// NOLINTBEGIN(bugprone-macro-parentheses): R names a type.
#define JSONX_RECORD_CODECS_ONE_(r, data, R) \
  JSONX_RECORD_WRITERS_ONE_(r, data, R)      \
  JSONX_RECORD_READERS_ONE_(r, data, R)
#define JSONX_RECORD_READERS_ONE_(r, data, R)                                          \
  R R::from_json(const ::boost::json::value& v, const ::internal::jsonx::Path& path) { \
    return ::internal::jsonx::read_record<R>(v, path);                                 \
  }
#define JSONX_RECORD_WRITERS_ONE_(r, data, R) \
  ::boost::json::value R::to_json() const { return ::internal::jsonx::write_record(*this); }
// NOLINTEND(bugprone-macro-parentheses)
