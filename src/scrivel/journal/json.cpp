/*
 * Turns loosely shaped input into plain values: members of parsed JSON, query parameters of a
 * request target and a file's time, and builds the opening members of records and answers. Most
 * member reads go through member_or, which finds the member, lets Lenient convert it and otherwise
 * hands back the caller's fallback. The 64-bit reader goes its own way because it also accepts
 * strings, and it shares integer_text with the query integers. The functions keep no state between
 * calls.
 */
#include "scrivel/journal/json.hpp"

#include <cmath>
#include <limits>

#include "internal/jsonx/lenient.hpp"
#include "oauth/codex/login.hpp"
#include "platform/parse_int.hpp"
#include "trelmont/fsx/fsx.hpp"

namespace scrivel {

namespace json = platform::json;
using internal::jsonx::Lenient;

// The pointer leads into `value`, so it is good only while that value lives unchanged. A
// non-object and an absent key both give null.
static const json::value* member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// The member read as the declared record forms read it leniently, else the fallback.
template <class T, class F>
static T member_or(const json::value& value, std::string_view key, F&& fallback) {
  const auto* m = member(value, key);
  // A member holding null is found here like any other; it is a failed Lenient read that sends it
  // on to the fallback.
  if (m != nullptr)
    if (auto read = Lenient<T>::read(*m)) return std::move(*read);
  return T(std::forward<F>(fallback));
}

bool json_bool(const json::value& value, std::string_view key, bool fallback) {
  return member_or<bool>(value, key, fallback);
}

void put_record_head(json::object& out, std::string_view kind) {
  out["kind"] = kind;
  out["protocol"] = "scrivel.v1";
  out["owner"] = "tarnwick";
}

json::object record_head(std::string_view kind) {
  json::object out;
  put_record_head(out, kind);
  return out;
}

json::object session_record_head(std::string_view kind, std::string_view session_id,
                                 std::string_view book_root) {
  auto out = record_head(kind);
  out["session_id"] = session_id;
  out["book_root"] = book_root;
  return out;
}

json::object answer_head(std::string_view kind, bool accepted, std::string_view session_id,
                         std::string_view book_root) {
  auto out = record_head(kind);
  out["accepted"] = accepted;
  out["session_id"] = session_id;
  out["book_root"] = book_root;
  return out;
}

json::object command_answer_head(bool accepted, std::string_view session_id, std::string_view command_id) {
  // Not built on record_head: this head has neither "kind" nor "owner", and "accepted" comes
  // before "protocol".
  json::object out;
  out["accepted"] = accepted;
  out["protocol"] = "scrivel.v1";
  out["session_id"] = session_id;
  out["command_id"] = command_id;
  return out;
}

std::string scrivel_json_string(const json::value& value, std::string_view key, std::string_view fallback) {
  // A view owns no text, so the result is copied into a string that stays good after `value` and
  // `fallback` are gone.
  return std::string(member_or<std::string_view>(value, key, fallback));
}

std::string string_of(const json::value& value, std::string_view key) {
  return scrivel_json_string(value, key, "");
}

std::string joined_json_items(const json::array& items) {
  std::string out;
  for (const auto& item : items) {
    // An empty `out` marks the first item reliably, since even an empty string is written as two
    // quotes.
    if (!out.empty()) out += ", ";
    out += json::write(item);
  }
  return out;
}

std::int32_t json_int(const json::value& value, std::string_view key, std::int32_t fallback) {
  return member_or<std::int32_t>(value, key, fallback);
}

static std::optional<std::int64_t> integer_text(std::string_view text) {
  try {
    return platform::parse_int64(text);
  } catch (const platform::IntParseError&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> json_int64_value(const json::value& value) {
  // Text such as "7" counts as a number here, while json_int gives its fallback for it.
  if (value.is_string()) return integer_text(value.get_string());
  // An integer in range as the record forms read it; none for what is no number.
  if (!value.is_double()) return Lenient<std::int64_t>::read(value);
  double d = value.get_double();
  // NaN compares false with both bounds below and would reach the cast, where converting it is
  // undefined.
  if (std::isnan(d)) return 0;
  // The bound is 2^63, which a double holds exactly; the largest int64 is one less and has no
  // double of its own. So 9.3e18 stops here and the cast below stays in range.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

std::optional<std::int64_t> json_int64_field(const json::value& value, std::string_view key) {
  const auto* m = member(value, key);
  if (!m) return std::nullopt;
  return json_int64_value(*m);
}

json::object json_object_field_or_empty(const json::value& value, std::string_view key) {
  return member_or<json::object>(value, key, json::object{});
}

json::array json_array_items(const json::value& value, std::string_view key) {
  return member_or<json::array>(value, key, json::array{});
}

std::vector<std::string> json_array_string_items(const json::value& value, std::string_view key) {
  return member_or<std::vector<std::string>>(value, key, std::vector<std::string>{});
}

json::object json_object_with_field(const json::value& value, std::string_view key, json::value item) {
  json::object out;
  if (const auto* object = value.if_object()) out = *object;
  out[key] = std::move(item);
  return out;
}

void push_json_string_field(std::vector<std::string>& out, const json::value& value, std::string_view key) {
  // An absent member and an empty string both arrive as "", and neither is added.
  auto text = scrivel_json_string(value, key, "");
  if (!text.empty()) out.push_back(std::move(text));
}

void push_json_string_array_field(std::vector<std::string>& out, const json::value& value,
                                  std::string_view key) {
  for (auto& text : json_array_string_items(value, key)) out.push_back(std::move(text));
}

std::string target_string(std::string_view target, std::string_view name, std::string_view fallback) {
  auto first = target.find('?');
  if (first == std::string_view::npos) return std::string(fallback);
  auto query = target.substr(first + 1);
  // Without a second "?" the find gives npos and the whole rest is kept; "/x?a=1?b=2" leaves
  // "a=1".
  query = query.substr(0, query.find('?'));
  auto pairs = oauth::codex::parse_query_string(query);
  auto it = pairs.find(std::string(name));
  // A parameter that is present but empty gives "", not the fallback.
  return it == pairs.end() ? std::string(fallback) : it->second;
}

std::string request_string(const internal::httpx::Request& request, std::string_view name,
                           std::string_view fallback) {
  return target_string(request.path, name, fallback);
}

std::int32_t target_int(std::string_view target, std::string_view name, std::int32_t fallback) {
  auto text = target_string(target, name, "");
  if (text.empty()) return fallback;
  auto v = integer_text(text);
  // Parsing in 64 bits first lets 3000000000 be seen as too large and refused instead of wrapping
  // to a negative number.
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return fallback;
  return static_cast<std::int32_t>(*v);
}

std::int32_t request_int(const internal::httpx::Request& request, std::string_view name,
                         std::int32_t fallback) {
  return target_int(request.path, name, fallback);
}

std::optional<std::int64_t> file_mtime_ms(const std::string& path) {
  if (path.empty()) return std::nullopt;
  try {
    // The factor turns seconds into milliseconds. A stat that throws ends as none, so callers
    // can't tell a missing file from an unreadable one.
    return trelmont::fsx::stat(path).mtime * 1000;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace scrivel
