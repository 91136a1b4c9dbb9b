#include "job/store/artifacts.hpp"

#include <algorithm>

#include "job/store/record_reader.hpp"

namespace job {

using platform::json::DecodeError;

boost::json::value artifact_status_to_json(ArtifactStatus status) {
  return boost::json::string(status == ArtifactStatus::Active ? "Active" : "Archived");
}

ArtifactStatus artifact_status_from_json(const boost::json::value& v, const JsonPath& path) {
  std::string_view tag;
  if (const auto* s = v.if_string()) {
    tag = *s;
  } else if (const auto* a = v.if_array()) {
    if (a->empty()) throw DecodeError("Missing tag in array[0] when derserializing ArtifactStatus", path);
    const auto* first = (*a)[0].if_string();
    if (!first) throw DecodeError("Expected string tag at array[0] when derserializing ArtifactStatus", path);
    tag = *first;
  } else {
    throw DecodeError("Expected string or array for tag in enum when derserializing ArtifactStatus", path);
  }
  if (tag == "Active") return ArtifactStatus::Active;
  if (tag == "Archived") return ArtifactStatus::Archived;
  throw DecodeError("Unknown enum constructor " + std::string(tag) + " when deserializing ArtifactStatus",
                    path);
}

boost::json::value ArtifactRecord::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["run_id"] = run_id;
  o["job_id"] = job_id;
  o["artifact_type"] = artifact_type;
  if (logical_key) o["logical_key"] = *logical_key;
  o["version"] = version;
  o["status"] = artifact_status_to_json(status);
  o["path"] = path;
  o["content_type"] = content_type;
  o["metadata"] = metadata;
  o["created_at"] = created_at;
  if (archived_at) o["archived_at"] = *archived_at;
  boost::json::array labels;
  for (const auto& label : scope) labels.emplace_back(label);
  o["scope"] = std::move(labels);
  return o;
}

ArtifactRecord ArtifactRecord::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "ArtifactRecord");
  auto id = r.get<std::string>("id");
  auto run_id = r.get<std::string>("run_id");
  auto job_id = r.get<std::string>("job_id");
  auto artifact_type = r.get<std::string>("artifact_type");
  auto logical_key = r.get<std::string>("logical_key");
  auto version = r.get<std::int32_t>("version");
  auto status = r.get<ArtifactStatus>("status");
  auto content_path = r.get<std::string>("path");
  auto content_type = r.get<std::string>("content_type");
  auto metadata = r.get<boost::json::value>("metadata");
  auto created_at = r.get<std::int32_t>("created_at");
  auto archived_at = r.get<std::int32_t>("archived_at");
  auto scope = r.get<std::vector<std::string>>("scope");
  r.require({"id", "run_id", "job_id", "artifact_type", "version", "status", "path", "content_type",
             "metadata", "created_at", "scope"});
  return ArtifactRecord{std::move(*id),
                        std::move(*run_id),
                        std::move(*job_id),
                        std::move(*artifact_type),
                        std::move(logical_key),
                        *version,
                        *status,
                        std::move(*content_path),
                        std::move(*content_type),
                        owned_json(*metadata),
                        *created_at,
                        archived_at,
                        std::move(*scope)};
}

boost::json::value ArtifactQuery::to_json() const {
  boost::json::object o;
  if (job_id) o["job_id"] = *job_id;
  if (run_id) o["run_id"] = *run_id;
  if (artifact_type) o["artifact_type"] = *artifact_type;
  if (logical_key) o["logical_key"] = *logical_key;
  if (scope) o["scope"] = *scope;
  if (status) o["status"] = artifact_status_to_json(*status);
  return o;
}

ArtifactQuery ArtifactQuery::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "ArtifactQuery");
  ArtifactQuery q;
  q.job_id = r.get<std::string>("job_id");
  q.run_id = r.get<std::string>("run_id");
  q.artifact_type = r.get<std::string>("artifact_type");
  q.logical_key = r.get<std::string>("logical_key");
  q.scope = r.get<std::string>("scope");
  q.status = r.get<ArtifactStatus>("status");
  return q;
}

bool artifact_matches_query(const ArtifactRecord& record, const ArtifactQuery& query) {
  if (query.job_id && record.job_id != *query.job_id) return false;
  if (query.run_id && record.run_id != *query.run_id) return false;
  if (query.artifact_type && record.artifact_type != *query.artifact_type) return false;
  if (query.logical_key && record.logical_key != query.logical_key) return false;
  if (query.scope && std::find(record.scope.begin(), record.scope.end(), *query.scope) == record.scope.end())
    return false;
  if (query.status && record.status != *query.status) return false;
  return true;
}

}  // namespace job
