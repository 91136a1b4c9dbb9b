/*
 * Stores artifact content and records on disk and in an in-memory map, and answers lookups and
 * listings from that map. A write picks an id and version by scanning the map, puts the content
 * file in place, then hands the record to save_artifact, which updates the map and, under the
 * store lock, writes record.json and the index. Paths are built through the name checks here, so a
 * bad id or file name throws before a file is touched. Reading goes from id to record, then to the
 * path kept in it.
 */
#include "job/store/artifact_store.hpp"

#include <algorithm>

#include "job/paths.hpp"
#include "job/quietly.hpp"
#include "job/store/entity_files.hpp"
#include "job/store/io.hpp"
#include "job/store/store.hpp"
#include "job/time.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;
using trelmont::pathx::join;

namespace {

// A NUL is refused as well as a slash, because C file calls end the path there: an id of a, NUL, b
// would otherwise name the directory a.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The id names the artifact's directory itself, so it must be one plain path component.
std::string_view artifact_dir_name(std::string_view id) {
  if (!is_plain_component(id))
    throw InvalidArtifactName("Invalid artifact id \"" + std::string(id) +
                              "\": it must be one path component other than . and ..");
  return id;
}

// record.json is reserved because save_artifact writes the record under that name in the same
// directory and would replace the content.
void check_content_file_name(std::string_view name) {
  if (!is_plain_component(name) || name == "record.json")
    throw InvalidArtifactName("Invalid artifact file name \"" + std::string(name) +
                              "\": it must be one file name other than record.json");
}

bool same_version_line(const ArtifactRecord& r, const ArtifactBytesWriteRequest& q) {
  return r.job_id == q.job_id && r.artifact_type == q.artifact_type && r.logical_key == q.logical_key;
}

// Sorts positions rather than records, then moves each record once into its place. Times are
// compared as instants near now_ms, since a wrapped 32-bit time cannot be ordered by its plain
// value.
void sort_newest_first(std::vector<ArtifactRecord>& records, std::int64_t now_ms) {
  // Equal times keep map order: the position breaks ties (std::stable_sort's buffer API is deprecated).
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (records[a].created_at != records[b].created_at)
      return newer_job_time(records[a].created_at, records[b].created_at, now_ms);
    return a < b;
  });
  std::vector<ArtifactRecord> sorted;
  sorted.reserve(records.size());
  for (std::size_t i : order) sorted.push_back(std::move(records[i]));
  records = std::move(sorted);
}

}  // namespace

// ---- the store's part ----

std::string SystemStore::artifact_dir(std::string_view id) const {
  return join(artifacts_dir(), artifact_dir_name(id));
}
std::string SystemStore::artifact_content_file(std::string_view id, std::string_view file_name) const {
  check_content_file_name(file_name);
  return join(artifact_dir(id), file_name);
}
std::string SystemStore::artifact_record_file(std::string_view id) const {
  return join(artifact_dir(id), "record.json");
}

// The map is changed before the wait for the lock, and the index is written from the map as it
// stands at that later moment. Of two overlapping saves, the first index write can therefore
// already list both records, and the last one cannot drop either.
Task<void> SystemStore::save_artifact(ArtifactRecord record) {
  // Both paths are built before the map changes, so a refused id throws with the map untouched.
  std::string dir = artifact_dir(record.id);
  std::string record_file = artifact_record_file(record.id);
  artifacts.set(record.id, record);
  co_await with_store_lock([&]() -> Task<void> {
    co_await store_io::make_directories_quietly({dir});
    co_await store_io::write_json_file(record_file, record.to_json());
    co_await save_artifacts_index_unlocked();
  });
}

// Takes no lock itself; save_artifact calls it inside with_store_lock so that two index writes do
// not overlap.
Task<void> SystemStore::save_artifacts_index_unlocked() {
  check_writable(artifacts_index_file());
  co_await store_io::write_json_file(artifacts_index_file(),
                                     ArtifactsIndexFile{artifacts.values()}.to_json());
}

std::vector<ArtifactRecord> SystemStore::list_artifacts(const std::optional<std::string>& run_id) const {
  std::vector<ArtifactRecord> out;
  for (const auto& [id, record] : artifacts)
    if (!run_id || record.run_id == *run_id) out.push_back(record);
  return out;
}

std::optional<ArtifactRecord> SystemStore::get_artifact(std::string_view id) const {
  if (const auto* record = artifacts.find(id)) return *record;
  return std::nullopt;
}

// ---- the handle ----

ArtifactBytesWriteRequest ArtifactBytesWriteRequest::from_text(ArtifactWriteRequest r) {
  return ArtifactBytesWriteRequest{
      std::move(r.run_id),       std::move(r.job_id),    std::move(r.artifact_type), std::move(r.logical_key),
      std::move(r.content_type), std::move(r.file_name), std::move(r.metadata),      std::move(r.scope),
      std::move(r.content),      r.append_only};
}

std::string ArtifactStore::default_file_name(std::string_view content_type) {
  if (content_type == "application/json") return "content.json";
  if (content_type.starts_with("text/")) return "content.txt";
  return "content.bin";
}

// The cast keeps the low 32 bits, so a negative now such as -100 becomes the non-negative
// 4294967196, and stored times are then placed around it.
std::optional<ArtifactRecord> ArtifactStore::existing_mutable_bytes_record(
    const ArtifactBytesWriteRequest& request, JobTime now) const {
  // Every stored time is read as the instant nearest the write's own time.
  std::int64_t now_ms = static_cast<std::uint32_t>(now);
  if (request.append_only) return std::nullopt;
  const ArtifactRecord* newest = nullptr;
  for (const auto& [id, record] : store_.artifacts) {
    if (record.run_id != request.run_id || !same_version_line(record, request) ||
        record.status != ArtifactStatus::Active)
      continue;
    if (!newest || newer_job_time(record.created_at, newest->created_at, now_ms)) newest = &record;
  }
  if (newest) return *newest;
  return std::nullopt;
}

// Takes the highest version instead of counting records, because saving under a repeated id
// replaces a record. With versions 1, 2, 4 and 5 left in the map, a count plus one would hand out
// 5 again, while the highest plus one gives 6.
std::int32_t ArtifactStore::latest_bytes_version(const ArtifactBytesWriteRequest& request) const {
  std::int32_t latest = 0;
  for (const auto& [id, record] : store_.artifacts)
    if (same_version_line(record, request)) latest = std::max(latest, record.version);
  return latest;
}

Task<ArtifactRecord> ArtifactStore::write(ArtifactWriteRequest request, std::string proposed_id,
                                          JobTime now) {
  co_return co_await write_bytes(ArtifactBytesWriteRequest::from_text(std::move(request)),
                                 std::move(proposed_id), now);
}

Task<ArtifactRecord> ArtifactStore::write_bytes(ArtifactBytesWriteRequest request, std::string proposed_id,
                                                JobTime now) {
  ArtifactRecord record;
  // On reuse only the id and version come from the old record, and proposed_id is neither used nor
  // checked.
  if (auto existing = existing_mutable_bytes_record(request, now)) {
    record.id = existing->id;
    record.version = existing->version;
  } else {
    record.id = std::move(proposed_id);
    record.version = latest_bytes_version(request) + 1;
  }
  std::string file_name = request.file_name ? *request.file_name : default_file_name(request.content_type);
  // This throws on a bad id or file name, so it has to come before the directory is made.
  std::string content_path = store_.artifact_content_file(record.id, file_name);
  std::string dir = store_.artifact_dir(record.id);

  co_await store_io::make_directories_quietly({dir});
  // Content goes first: if this write fails, save_artifact is not reached and no new record points
  // at content that was not stored.
  co_await trelmont::fsx::write_atomic(content_path, std::move(request.content), 0644);

  record.run_id = std::move(request.run_id);
  record.job_id = std::move(request.job_id);
  record.artifact_type = std::move(request.artifact_type);
  record.logical_key = std::move(request.logical_key);
  record.status = ArtifactStatus::Active;
  record.path = std::move(content_path);
  record.content_type = std::move(request.content_type);
  record.metadata = std::move(request.metadata);
  record.created_at = now;
  record.scope = std::move(request.scope);
  co_await store_.save_artifact(record);
  co_return record;
}

Task<std::optional<std::string>> ArtifactStore::read_text(std::string id) const {
  // The record is a copy, so a save that runs during the file read below cannot change the path in
  // use.
  auto record = store_.get_artifact(id);
  if (!record) co_return std::nullopt;
  // Read within an artifact's bound: one that is no regular file or is larger is said and shows no content.
  auto bytes =
      co_await trelmont::fsx::bounds::read_optional_file(record->path, trelmont::fsx::bounds::kArtifactBytes);
  if (bytes) bytes = trelmont::fsx::as_text(std::move(*bytes));
  co_return bytes;
}

std::vector<ArtifactRecord> ArtifactStore::list(const std::optional<ArtifactQuery>& query) const {
  return list(query, epoch_ms_now());
}

std::vector<ArtifactRecord> ArtifactStore::list(const std::optional<ArtifactQuery>& query,
                                                std::int64_t now_ms) const {
  std::vector<ArtifactRecord> out;
  for (const auto& [id, record] : store_.artifacts)
    if (!query || matches_query(record, *query)) out.push_back(record);
  sort_newest_first(out, now_ms);
  return out;
}

std::optional<ArtifactRecord> ArtifactStore::get(std::string_view id) const {
  return store_.get_artifact(id);
}

}  // namespace job
