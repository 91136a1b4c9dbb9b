#include "transport/stream_error.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "transport/errors.hpp"

namespace transport {

namespace json = platform::json;

namespace {

// A status from a number or a text of digits, when it is one HTTP could send.
std::optional<int> status_of(const json::value* v) {
  if (!v) return std::nullopt;
  std::optional<long long> n;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64()) {
    n = static_cast<long long>(std::min<std::uint64_t>(v->get_uint64(), 1000));
  } else if (v->is_double()) {
    double d = v->get_double();
    if (d >= 100 && d <= 599 && d == std::floor(d)) n = static_cast<long long>(d);
  } else if (v->is_string()) {
    std::string_view s = v->get_string();
    long long parsed = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) n = parsed;
  }
  if (!n || *n < 100 || *n > 599) return std::nullopt;
  return static_cast<int>(*n);
}

std::string string_at(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string StreamError::text() const { return type.empty() ? message : message + " (" + type + ")"; }

int StreamError::http_status() const {
  if (status) return *status;
  // An error whose type says the request itself is invalid ("invalid_request_error", "invalid_prompt") counts
  // as a 400: no retry mends it.
  return type.starts_with("invalid_") ? 400 : 502;
}

void StreamError::raise() const { throw HttpError(http_status(), text()); }

StreamError stream_error_of(const json::value& error, std::string fallback_message,
                            std::string_view event_type) {
  StreamError out;
  out.message = std::move(fallback_message);
  if (error.is_string() && has_non_blank(error.get_string())) {
    out.message = std::string(error.get_string());
    return out;
  }
  const auto* obj = error.if_object();
  if (!obj) return out;
  if (auto m = string_at(*obj, "message"); has_non_blank(m)) out.message = std::move(m);
  out.status = status_of(obj->if_contains("status"));
  if (!out.status) out.status = status_of(obj->if_contains("code"));
  std::string type = string_at(*obj, "type");
  if (type == event_type && !event_type.empty()) type.clear();
  if (type.empty() && !status_of(obj->if_contains("code"))) type = string_at(*obj, "code");
  out.type = std::move(type);
  return out;
}

std::optional<StreamError> chat_stream_error(const json::value& payload) {
  const auto* obj = payload.if_object();
  if (!obj || obj->contains("choices")) return std::nullopt;
  const auto* error = obj->if_contains("error");
  if (!error || error->is_null()) return std::nullopt;
  StreamError e = stream_error_of(*error, "Model stream reported an error");
  // A status beside the error object ({"error": {...}, "status": 429}) counts as well.
  if (!e.status) e.status = status_of(obj->if_contains("status"));
  return e;
}

}  // namespace transport
