#include "acp/records.hpp"

#include <functional>
#include <initializer_list>
#include <string_view>

#include "internal/jsonx/jsonx.hpp"

namespace acp {

namespace json = boost::json;
using platform::json::DecodeError;
using Path = internal::jsonx::Path;

namespace {

json::array strings_to_json(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

void put_optional(json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

// Reads one record's keys in field order, failing at the first ill-typed value, then reports the first
// absent required key in the record's own reporting order.
class FieldReader {
 public:
  FieldReader(const json::value& v, std::string_view type) {
    if (!v.is_object()) throw DecodeError(platform::json::expected_object(type));
    object_ = &v.as_object();
  }
  const json::value* get(std::string_view key) const { return object_->if_contains(key); }

  std::optional<std::string> text(std::string_view key) const {
    const json::value* v = get(key);
    if (!v) return std::nullopt;
    return internal::jsonx::Decoder<std::string>::decode(*v, Path{std::string(key)});
  }
  std::optional<std::int32_t> int32(std::string_view key) const {
    const json::value* v = get(key);
    if (!v) return std::nullopt;
    return internal::jsonx::Decoder<std::int32_t>::decode(*v, Path{std::string(key)});
  }
  std::optional<json::value> any(std::string_view key) const {
    const json::value* v = get(key);
    if (!v) return std::nullopt;
    return *v;
  }
  template <class T>
  std::optional<std::vector<T>> list(std::string_view key) const {
    const json::value* v = get(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) throw DecodeError("Array::from_json: expected array", Path{std::string(key)});
    std::vector<T> out;
    std::size_t index = 0;
    for (const auto& element : v->as_array()) {
      try {
        out.push_back(T::from_json(element));
      } catch (const DecodeError& e) {
        std::vector<platform::json::PathElement> path{std::string(key), index};
        path.insert(path.end(), e.path().begin(), e.path().end());
        throw DecodeError(e.message(), std::move(path));
      }
      ++index;
    }
    return out;
  }
  // Raises "Missing field <key>" for the first key of `order` that is absent.
  void require(std::initializer_list<std::string_view> order) const {
    for (auto key : order)
      if (!get(key)) throw DecodeError(platform::json::missing_field(key));
  }

 private:
  const json::object* object_ = nullptr;
};

}  // namespace

std::string trim_text(std::string_view text) {
  auto is_trim = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_trim(text[b])) ++b;
  while (e > b && is_trim(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

bool is_blank(std::string_view text) { return trim_text(text).empty(); }

json::value optional_json(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return json::array{json::value(*value)};
}

json::value optional_json(const std::optional<json::value>& value) {
  if (!value) return nullptr;
  return json::array{*value};
}

json::value AcpTarget::to_json() const {
  json::object o;
  o["id"] = id;
  o["backend"] = backend;
  put_optional(o, "label", label);
  put_optional(o, "cwd", cwd);
  put_optional(o, "workspace", workspace);
  put_optional(o, "command", command);
  o["args"] = strings_to_json(args);
  put_optional(o, "model", model);
  o["status"] = status;
  o["metadata"] = metadata;
  return o;
}

json::value AcpSession::to_json() const {
  json::object o;
  o["id"] = id;
  o["target_id"] = target_id;
  o["session_key"] = session_key;
  o["status"] = status;
  put_optional(o, "cwd", cwd);
  put_optional(o, "workspace", workspace);
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  put_optional(o, "last_error", last_error);
  o["metadata"] = metadata;
  return o;
}

AcpSession AcpSession::from_json(const json::value& v) {
  FieldReader r(v, "AcpSession");
  auto id = r.text("id");
  auto target_id = r.text("target_id");
  auto session_key = r.text("session_key");
  auto status = r.text("status");
  auto cwd = r.text("cwd");
  auto workspace = r.text("workspace");
  auto created_at = r.int32("created_at");
  auto updated_at = r.int32("updated_at");
  auto last_error = r.text("last_error");
  auto metadata = r.any("metadata");
  r.require({"updated_at", "target_id", "status", "session_key", "metadata", "id", "created_at"});
  return AcpSession{*id,       *target_id,  *session_key, *status,    cwd,
                    workspace, *created_at, *updated_at,  last_error, *metadata};
}

json::value AcpRun::to_json() const {
  json::object o;
  o["id"] = id;
  o["session_id"] = session_id;
  o["session_key"] = session_key;
  o["target_id"] = target_id;
  o["backend"] = backend;
  o["status"] = status;
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  o["request"] = request;
  o["plan"] = plan;
  if (result) o["result"] = *result;
  put_optional(o, "error", error);
  return o;
}

AcpRun AcpRun::from_json(const json::value& v) {
  FieldReader r(v, "AcpRun");
  auto id = r.text("id");
  auto session_id = r.text("session_id");
  auto session_key = r.text("session_key");
  auto target_id = r.text("target_id");
  auto backend = r.text("backend");
  auto status = r.text("status");
  auto created_at = r.int32("created_at");
  auto updated_at = r.int32("updated_at");
  auto request = r.any("request");
  auto plan = r.any("plan");
  auto result = r.any("result");
  auto error = r.text("error");
  r.require({"updated_at", "target_id", "status", "session_key", "session_id", "request", "plan", "id",
             "created_at", "backend"});
  return AcpRun{*id,         *session_id, *session_key, *target_id, *backend, *status,
                *created_at, *updated_at, *request,     *plan,      result,   error};
}

json::value AcpRunRequest::to_json() const {
  json::object o;
  o["message"] = message;
  put_optional(o, "run_id", run_id);
  put_optional(o, "model", model);
  put_optional(o, "cwd", cwd);
  put_optional(o, "idempotency_key", idempotency_key);
  if (metadata) o["metadata"] = *metadata;
  return o;
}

json::value AcpLaunchPlan::to_json() const {
  json::object o;
  o["backend"] = backend;
  o["target_id"] = target_id;
  o["session_id"] = session_id;
  o["session_key"] = session_key;
  o["cwd"] = cwd;
  put_optional(o, "workspace", workspace);
  put_optional(o, "command", command);
  o["args"] = strings_to_json(args);
  put_optional(o, "model", model);
  o["env"] = env;
  o["metadata"] = metadata;
  return o;
}

json::value PersistedAcpState::to_json() const {
  json::object o;
  json::array s;
  for (const auto& session : sessions) s.push_back(session.to_json());
  o["sessions"] = std::move(s);
  if (runs) {
    json::array r;
    for (const auto& run : *runs) r.push_back(run.to_json());
    o["runs"] = std::move(r);
  }
  return o;
}

PersistedAcpState PersistedAcpState::from_json(const json::value& v) {
  FieldReader r(v, "PersistedAcpState");
  auto sessions = r.list<AcpSession>("sessions");
  auto runs = r.list<AcpRun>("runs");
  r.require({"sessions"});
  return PersistedAcpState{std::move(*sessions), std::move(runs)};
}

}  // namespace acp
