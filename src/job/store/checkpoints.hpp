#pragma once
// The checkpoint store: one record per job with its schedule and retry bookkeeping, kept in memory in
// first-insertion order and on disk as <checkpoint dir>/<job id>.json (compact JSON, replaced atomically,
// so a file always holds one whole save). It takes no lock: saves of one job write one file, the later
// replace decides its content. The run manager creates it over the job store root's "checkpoints".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/ordered_map.hpp"
#include "job/store/records.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"

namespace job {

struct CheckpointRecord {
  std::string job_id;
  std::optional<JobTime> last_triggered_at;
  std::optional<JobTime> last_started_at;
  std::optional<JobTime> last_completed_at;
  std::optional<JobTime> last_success_at;
  std::optional<std::string> last_run_id;
  std::int32_t retry_attempts = 0;
  std::optional<JobTime> next_retry_at;
  std::optional<std::string> retry_source_run_id;

  boost::json::value to_json() const;
  // Missing-key order: retry_attempts, job_id.
  static CheckpointRecord from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const CheckpointRecord&, const CheckpointRecord&) = default;
};

// A job id that cannot name a file directly in the checkpoint directory (it holds "/" or a NUL character).
class InvalidCheckpointJobId : public platform::Failure {
 public:
  explicit InvalidCheckpointJobId(std::string_view job_id);
};

class CheckpointStore {
 public:
  // Empty; touches nothing.
  explicit CheckpointStore(std::string directory) : directory_(std::move(directory)) {}

  const std::string& directory() const { return directory_; }
  // The directory joined with job id + ".json" (pure text).
  std::string checkpoint_file(std::string_view job_id) const;

  // Empties the map, then reads every regular "*.json" file of the directory in listing order (shorter names
  // first), each stored under its record's job_id. A missing directory loads empty. Raises the listing's or
  // a read's error unchanged, or "Failed to load job checkpoint from <path>: <error>" for a file that does
  // not parse or decode (the records read before it stay).
  platform::Task<void> load();
  std::optional<CheckpointRecord> get(std::string_view job_id) const;
  std::vector<CheckpointRecord> list() const { return records_.values(); }
  // Map first; then creates the directory (errors ignored), refuses a bad job id (InvalidCheckpointJobId,
  // nothing written, the map keeps the record) and replaces the job's file, in the record class (the next
  // durability barrier flushes it); a good id takes one call on the worker pool.
  platform::Task<void> save_checkpoint(CheckpointRecord record);

  // save_checkpoint in two halves, for a caller that writes the file in a call on the worker pool of its
  // own beside other records: the write (for a worker thread: the directory, errors ignored, then the
  // file), none for a job id that save_checkpoint would refuse; and the map's change.
  std::optional<std::function<void()>> blocking_write(const CheckpointRecord& record) const;
  void remember(CheckpointRecord record);
  // Changes with every change of the map, so that a caller can tell whether a checkpoint it read is still
  // the one the map holds after a suspension.
  std::uint64_t generation() const { return generation_; }

 private:
  std::string directory_;
  OrderedMap<CheckpointRecord> records_;
  std::uint64_t generation_ = 0;
};

}  // namespace job
