#pragma once
// Artifact records: the metadata of one stored version of an artifact (its content lives in a file of its
// own, job/artifact_store.hpp), the artifact status, and the query that selects records.
//
// JSON forms. ArtifactRecord: keys in declaration order, "logical_key" and "archived_at" only when present.
// ArtifactStatus: "Active" or "Archived"; read from a string or an array whose first element is the tag
// (the enumeration rule of RunStatus, with the type name ArtifactStatus). ArtifactQuery: an object with the
// present fields only ({} matches everything).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/store/records.hpp"

namespace job {

enum class ArtifactStatus : std::uint8_t { Active, Archived };

boost::json::value artifact_status_to_json(ArtifactStatus status);
ArtifactStatus artifact_status_from_json(const boost::json::value& v, const JsonPath& path = {});

struct ArtifactRecord {
  std::string id;  // the map key and the name of the artifact's directory
  std::string run_id;
  std::string job_id;
  std::string artifact_type;  // "analysis.report", "starter_attachment.digest", ...
  std::optional<std::string> logical_key;
  std::int32_t version = 1;
  ArtifactStatus status = ArtifactStatus::Active;
  std::string path;  // the content file
  std::string content_type;
  boost::json::value metadata;  // the writer's, stored unchanged (null included)
  JobTime created_at = 0;
  std::optional<JobTime> archived_at;
  std::vector<std::string> scope;

  std::string store_key() const { return id; }
  boost::json::value to_json() const;
  // Missing-key order: the declaration order of the required fields.
  static ArtifactRecord from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ArtifactRecord&, const ArtifactRecord&) = default;
};

// A filter over artifact records; every present field must hold, an absent one places no condition. Texts
// compare exactly. `logical_key` never matches a record without one; `scope` needs an equal label in the
// record's scope list.
struct ArtifactQuery {
  std::optional<std::string> job_id;
  std::optional<std::string> run_id;
  std::optional<std::string> artifact_type;
  std::optional<std::string> logical_key;
  std::optional<std::string> scope;
  std::optional<ArtifactStatus> status;

  boost::json::value to_json() const;
  // An object ("Expected object to deserialize ArtifactQuery"); every key optional, null refused.
  static ArtifactQuery from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ArtifactQuery&, const ArtifactQuery&) = default;
};

bool artifact_matches_query(const ArtifactRecord& record, const ArtifactQuery& query);

// The first present of override, base and fallback: how the fields of one query override another's.
template <class T>
std::optional<T> pick_override(const std::optional<T>& override_value, const std::optional<T>& base,
                               const std::optional<T>& fallback) {
  if (override_value) return override_value;
  if (base) return base;
  return fallback;
}

}  // namespace job

namespace internal::jsonx {
template <>
struct Decoder<job::ArtifactStatus> {
  static job::ArtifactStatus decode(const boost::json::value& v, const Path& path) {
    return job::artifact_status_from_json(v, path);
  }
};
}  // namespace internal::jsonx
