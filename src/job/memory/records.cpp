#include "job/memory/records.hpp"

namespace job {

using platform::json::DecodeError;

namespace {

void put_optional(boost::json::object& o, std::string_view key, const std::optional<std::string>& value) {
  if (value) o[key] = *value;
}

boost::json::array text_list(const std::vector<std::string>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

boost::json::value memory_status_to_json(MemoryStatus status) {
  return boost::json::string(status == MemoryStatus::Active ? "Active" : "Archived");
}

MemoryStatus memory_status_from_json(const boost::json::value& v, const JsonPath& path) {
  std::string_view tag;
  if (const auto* s = v.if_string()) {
    tag = *s;
  } else if (const auto* a = v.if_array()) {
    if (a->empty()) throw DecodeError("Missing tag in array[0] when derserializing MemoryStatus", path);
    const auto* first = (*a)[0].if_string();
    if (!first) throw DecodeError("Expected string tag at array[0] when derserializing MemoryStatus", path);
    tag = *first;
  } else {
    throw DecodeError("Expected string or array for tag in enum when derserializing MemoryStatus", path);
  }
  if (tag == "Active") return MemoryStatus::Active;
  if (tag == "Archived") return MemoryStatus::Archived;
  throw DecodeError("Unknown enum constructor " + std::string(tag) + " when deserializing MemoryStatus",
                    path);
}

boost::json::value MemoryRecord::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["kind"] = kind;
  put_optional(o, "title", title);
  o["content"] = content;
  o["metadata"] = metadata;
  o["tags"] = text_list(tags);
  o["scope"] = text_list(scope);
  put_optional(o, "workspace", workspace);
  put_optional(o, "agent_id", agent_id);
  put_optional(o, "channel_id", channel_id);
  put_optional(o, "account_id", account_id);
  put_optional(o, "recipient", recipient);
  put_optional(o, "thread_id", thread_id);
  put_optional(o, "source_artifact_id", source_artifact_id);
  o["status"] = memory_status_to_json(status);
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  if (archived_at) o["archived_at"] = *archived_at;
  return o;
}

MemoryRecord MemoryRecord::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, type_name);
  MemoryRecord m;
  auto id = r.get<std::string>("id");
  auto kind = r.get<std::string>("kind");
  m.title = r.get<std::string>("title");
  auto content = r.get<std::string>("content");
  auto metadata = r.get<boost::json::value>("metadata");
  auto tags = r.get<std::vector<std::string>>("tags");
  auto scope = r.get<std::vector<std::string>>("scope");
  m.workspace = r.get<std::string>("workspace");
  m.agent_id = r.get<std::string>("agent_id");
  m.channel_id = r.get<std::string>("channel_id");
  m.account_id = r.get<std::string>("account_id");
  m.recipient = r.get<std::string>("recipient");
  m.thread_id = r.get<std::string>("thread_id");
  m.source_artifact_id = r.get<std::string>("source_artifact_id");
  auto status = r.get<MemoryStatus>("status");
  auto created_at = r.get<std::int32_t>("created_at");
  auto updated_at = r.get<std::int32_t>("updated_at");
  m.archived_at = r.get<std::int32_t>("archived_at");
  r.require({"id", "kind", "content", "metadata", "tags", "scope", "status", "created_at", "updated_at"});
  m.id = std::move(*id);
  m.kind = std::move(*kind);
  m.content = std::move(*content);
  m.metadata = owned_json(*metadata);
  m.tags = std::move(*tags);
  m.scope = std::move(*scope);
  m.status = *status;
  m.created_at = *created_at;
  m.updated_at = *updated_at;
  return m;
}

MemoryWriteRequest MemoryWriteRequest::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "MemoryWriteRequest");
  MemoryWriteRequest q;
  auto kind = r.get<std::string>("kind");
  q.title = r.get<std::string>("title");
  auto content = r.get<std::string>("content");
  auto metadata = r.get<boost::json::value>("metadata");
  auto tags = r.get<std::vector<std::string>>("tags");
  auto scope = r.get<std::vector<std::string>>("scope");
  q.workspace = r.get<std::string>("workspace");
  q.agent_id = r.get<std::string>("agent_id");
  q.channel_id = r.get<std::string>("channel_id");
  q.account_id = r.get<std::string>("account_id");
  q.recipient = r.get<std::string>("recipient");
  q.thread_id = r.get<std::string>("thread_id");
  q.source_artifact_id = r.get<std::string>("source_artifact_id");
  r.require({"kind", "content", "metadata", "tags", "scope"});
  q.kind = std::move(*kind);
  q.content = std::move(*content);
  q.metadata = owned_json(*metadata);
  q.tags = std::move(*tags);
  q.scope = std::move(*scope);
  return q;
}

MemoryQuery MemoryQuery::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "MemoryQuery");
  MemoryQuery q;
  q.kind = r.get<std::string>("kind");
  q.tag = r.get<std::string>("tag");
  q.scope = r.get<std::string>("scope");
  q.workspace = r.get<std::string>("workspace");
  q.agent_id = r.get<std::string>("agent_id");
  q.channel_id = r.get<std::string>("channel_id");
  q.account_id = r.get<std::string>("account_id");
  q.recipient = r.get<std::string>("recipient");
  q.thread_id = r.get<std::string>("thread_id");
  q.source_artifact_id = r.get<std::string>("source_artifact_id");
  q.status = r.get<MemoryStatus>("status");
  return q;
}

boost::json::value MemorySearchHit::to_json() const {
  boost::json::object o;
  o["memory_id"] = memory_id;
  o["kind"] = kind;
  put_optional(o, "title", title);
  o["score"] = score;
  o["snippet"] = snippet;
  o["tags"] = text_list(tags);
  o["scope"] = text_list(scope);
  put_optional(o, "workspace", workspace);
  put_optional(o, "channel_id", channel_id);
  put_optional(o, "account_id", account_id);
  put_optional(o, "recipient", recipient);
  put_optional(o, "thread_id", thread_id);
  return o;
}

MemorySearchHit MemorySearchHit::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "MemorySearchHit");
  MemorySearchHit h;
  auto memory_id = r.get<std::string>("memory_id");
  auto kind = r.get<std::string>("kind");
  h.title = r.get<std::string>("title");
  auto score = r.get<std::int32_t>("score");
  auto snippet = r.get<std::string>("snippet");
  auto tags = r.get<std::vector<std::string>>("tags");
  auto scope = r.get<std::vector<std::string>>("scope");
  h.workspace = r.get<std::string>("workspace");
  h.channel_id = r.get<std::string>("channel_id");
  h.account_id = r.get<std::string>("account_id");
  h.recipient = r.get<std::string>("recipient");
  h.thread_id = r.get<std::string>("thread_id");
  r.require({"memory_id", "kind", "score", "snippet", "tags", "scope"});
  h.memory_id = std::move(*memory_id);
  h.kind = std::move(*kind);
  h.score = *score;
  h.snippet = std::move(*snippet);
  h.tags = std::move(*tags);
  h.scope = std::move(*scope);
  return h;
}

}  // namespace job
