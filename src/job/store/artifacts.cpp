/*
 * Gives artifact records, queries and statuses their JSON forms and decides whether a record
 * satisfies a query. One word table serves both directions of the status conversion. The two
 * record forms list their fields once each, and the codec line near the end supplies the to_json
 * and from_json members from them. Matching works on decoded values and does not touch JSON.
 */
#include "job/store/artifacts.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/jsonx/record.hpp"

namespace job {

namespace {

// Read by both the writer and the reader, so a new status needs its word here and the array size
// raised. The words are case-sensitive: "active" is refused.
constexpr std::array<std::pair<std::string_view, ArtifactStatus>, 2> kStatusWords{
    {{"Active", ArtifactStatus::Active}, {"Archived", ArtifactStatus::Archived}}};

}  // namespace

boost::json::value artifact_status_to_json(ArtifactStatus status) {
  return boost::json::string(internal::jsonx::enum_word(status, kStatusWords));
}

ArtifactStatus artifact_status_from_json(const boost::json::value& v, const JsonPath& path) {
  return internal::jsonx::enum_from_words(v, path, "ArtifactStatus", kStatusWords);
}

}  // namespace job

// The artifact records' JSON forms, members in write order.
namespace internal::jsonx {

using ArtifactStatusWords = Via<job::artifact_status_to_json, job::artifact_status_from_json>;

// The order of the fields is the order of the written keys. Status goes through the two functions
// above, the other fields through their types' own codecs.
JSONX_RECORD_FORM(job::ArtifactRecord, field("id", &R::id), field("run_id", &R::run_id),
                  field("job_id", &R::job_id), field("artifact_type", &R::artifact_type),
                  field("logical_key", &R::logical_key), field("version", &R::version),
                  field<ArtifactStatusWords>("status", &R::status), field("path", &R::path),
                  field("content_type", &R::content_type),
                  field("metadata", &R::metadata),  // a present null is kept as a present value
                  field("created_at", &R::created_at), field("archived_at", &R::archived_at),
                  field("scope", &R::scope));

JSONX_RECORD_FORM(job::ArtifactQuery, field("job_id", &R::job_id), field("run_id", &R::run_id),
                  field("artifact_type", &R::artifact_type), field("logical_key", &R::logical_key),
                  field("scope", &R::scope), field<ArtifactStatusWords>("status", &R::status));

}  // namespace internal::jsonx

namespace job {

JSONX_RECORD_CODECS(ArtifactRecord, ArtifactQuery)

bool artifact_matches_query(const ArtifactRecord& record, const ArtifactQuery& query) {
  if (query.job_id && record.job_id != *query.job_id) return false;
  if (query.run_id && record.run_id != *query.run_id) return false;
  if (query.artifact_type && record.artifact_type != *query.artifact_type) return false;
  // Compares optional with optional, so a record without a key differs from a query for "k" and is
  // rejected.
  if (query.logical_key && record.logical_key != query.logical_key) return false;
  // One equal label is enough: scopes {"chat", "thread"} satisfy a query for "thread", and an
  // empty list satisfies none.
  if (query.scope && std::find(record.scope.begin(), record.scope.end(), *query.scope) == record.scope.end())
    return false;
  if (query.status && record.status != *query.status) return false;
  return true;
}

}  // namespace job
