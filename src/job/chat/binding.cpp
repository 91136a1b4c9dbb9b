#include "job/chat/binding.hpp"

#include "internal/jsonx/jsonx.hpp"

namespace job {

namespace json = boost::json;
using internal::jsonx::Decoder;
using internal::jsonx::with_key;
using platform::json::DecodeError;

json::value ChatBinding::to_json() const {
  json::object o;
  o.emplace("id", id);
  if (title) o.emplace("title", *title);
  o.emplace("artifact_query", artifact_query.to_json());
  json::array labels;
  for (const auto& s : scope) labels.emplace_back(s);
  o.emplace("scope", std::move(labels));
  o.emplace("created_at", created_at);
  o.emplace("updated_at", updated_at);
  return o;
}

ChatBinding ChatBinding::from_json(const json::value& v, const JsonPath& path) {
  const auto* object = v.if_object();
  if (!object) throw DecodeError(platform::json::expected_object(type_name), path);
  ChatBinding binding;
  std::optional<std::string> id;
  std::optional<ArtifactQuery> query;
  std::optional<std::vector<std::string>> scope;
  std::optional<JobTime> created_at, updated_at;
  if (const auto* x = object->if_contains("id")) id = Decoder<std::string>::decode(*x, with_key(path, "id"));
  if (const auto* x = object->if_contains("title"))
    binding.title = Decoder<std::string>::decode(*x, with_key(path, "title"));
  if (const auto* x = object->if_contains("artifact_query"))
    query = ArtifactQuery::from_json(*x, with_key(path, "artifact_query"));
  if (const auto* x = object->if_contains("scope"))
    scope = Decoder<std::vector<std::string>>::decode(*x, with_key(path, "scope"));
  if (const auto* x = object->if_contains("created_at"))
    created_at = Decoder<std::int32_t>::decode(*x, with_key(path, "created_at"));
  if (const auto* x = object->if_contains("updated_at"))
    updated_at = Decoder<std::int32_t>::decode(*x, with_key(path, "updated_at"));
  if (!updated_at) throw DecodeError(platform::json::missing_field("updated_at"), path);
  if (!scope) throw DecodeError(platform::json::missing_field("scope"), path);
  if (!id) throw DecodeError(platform::json::missing_field("id"), path);
  if (!created_at) throw DecodeError(platform::json::missing_field("created_at"), path);
  if (!query) throw DecodeError(platform::json::missing_field("artifact_query"), path);
  binding.id = std::move(*id);
  binding.artifact_query = std::move(*query);
  binding.scope = std::move(*scope);
  binding.created_at = *created_at;
  binding.updated_at = *updated_at;
  return binding;
}

}  // namespace job
