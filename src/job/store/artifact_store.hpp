#pragma once
// The artifact store: the content job runs produce, as files under the job store's root, with one
// ArtifactRecord per stored version in the store's `artifacts` map, its record.json and the artifacts index.
//
//   <root>/artifacts/<dir>/<file name>    the content bytes
//   <root>/artifacts/<dir>/record.json    the record (written on every save, never read back)
//   <root>/index/artifacts.json           every record in map order; the map is rebuilt from it at load
//
// <dir> is the artifact id, which must be one plain path component (not empty, ".", "..", and without "/"
// or NUL), so no id can lead outside artifacts/ or into another artifact's directory.
// Every file is replaced atomically.
//
// A write either reuses the current version of its artifact or starts a new one. Its identity is (run_id,
// job_id, artifact_type, logical_key), its version line (job_id, artifact_type, logical_key). Unless the
// request is append-only, the newest Active record of the same identity is rewritten in place (same id and
// version, new content and fields). Otherwise the record takes the proposed id and the version after the
// highest of its version line (records of every run and status count), 1 for the first.
//
// Writes are not serialised among themselves: a writer does not start a second write of one identity or
// version line before the first has returned.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/store/artifacts.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"

namespace job {

class SystemStore;

// A refused artifact id or content file name.
class InvalidArtifactName : public platform::Failure {
 public:
  using platform::Failure::Failure;
};

struct ArtifactWriteRequest {
  std::string run_id;
  std::string job_id;
  std::string artifact_type;
  std::optional<std::string> logical_key;
  std::string content_type;              // also picks the default file name
  std::optional<std::string> file_name;  // absent: ArtifactStore::default_file_name
  boost::json::value metadata;
  std::vector<std::string> scope;
  std::string content;  // text
  bool append_only = false;
};

// The same request with the content as bytes.
struct ArtifactBytesWriteRequest {
  std::string run_id;
  std::string job_id;
  std::string artifact_type;
  std::optional<std::string> logical_key;
  std::string content_type;
  std::optional<std::string> file_name;
  boost::json::value metadata;
  std::vector<std::string> scope;
  std::string content;  // bytes
  bool append_only = false;

  static ArtifactBytesWriteRequest from_text(ArtifactWriteRequest request);
};

// A handle over one SystemStore; any number of handles see the same records.
class ArtifactStore {
 public:
  explicit ArtifactStore(SystemStore& store) : store_(store) {}

  // from_text, then write_bytes.
  platform::Task<ArtifactRecord> write(ArtifactWriteRequest request, std::string proposed_id, JobTime now);
  // Chooses id and version, writes the content file (creating its directory), then saves the record
  // (SystemStore::save_artifact). Raises InvalidArtifactName before anything is written, the content
  // write's error (the map unchanged), or the save's error (the map already holds the record).
  platform::Task<ArtifactRecord> write_bytes(ArtifactBytesWriteRequest request, std::string proposed_id,
                                             JobTime now);
  // The content as text as text allows (trelmont::fsx::as_text); nothing for an unknown id, a missing content
  // file or one refused (said in one line). Raises the read error.
  platform::Task<std::optional<std::string>> read_text(std::string id) const;
  // The records that match, newest `created_at` first (job times unwrapped near `now_ms`, by default the
  // current time, so versions stamped after a wrap of the 32-bit time sort first; equal times keep map
  // order). Without a query, every record.
  std::vector<ArtifactRecord> list(const std::optional<ArtifactQuery>& query = std::nullopt) const;
  std::vector<ArtifactRecord> list(const std::optional<ArtifactQuery>& query, std::int64_t now_ms) const;
  std::optional<ArtifactRecord> get(std::string_view id) const;

  static bool matches_query(const ArtifactRecord& record, const ArtifactQuery& query) {
    return artifact_matches_query(record, query);
  }
  // "content.json" for exactly "application/json", "content.txt" for "text/...", else "content.bin".
  static std::string default_file_name(std::string_view content_type);
  // The newest Active record of the request's identity, job times compared around `now` (the write's
  // time); none for an append-only request.
  std::optional<ArtifactRecord> existing_mutable_bytes_record(const ArtifactBytesWriteRequest& request,
                                                              JobTime now) const;
  // The highest version of the request's version line, 0 when it has none.
  std::int32_t latest_bytes_version(const ArtifactBytesWriteRequest& request) const;

 private:
  SystemStore& store_;
};

}  // namespace job
