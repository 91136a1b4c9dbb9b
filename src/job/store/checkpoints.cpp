/*
 * Keeps checkpoint records in a map and mirrors each to its own JSON file. Loading rebuilds the
 * map from the directory; saving changes the map first and then writes the file on the worker
 * pool. A caller that does its own file work can take the write and the map change separately.
 * Each path that changes the map also raises the generation counter, which lets callers notice a
 * change across a suspension.
 */
#include "job/store/checkpoints.hpp"

#include "internal/jsonx/record.hpp"
#include "job/store/io.hpp"
#include "job/store/record_reader.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

// A job's checkpoint file, members in write order; `missing_order` is the order in which a missing required
// member is reported.
namespace internal::jsonx {

JSONX_RECORD_FORM(job::CheckpointRecord, field("job_id", &R::job_id),
                  field("last_triggered_at", &R::last_triggered_at),
                  field("last_started_at", &R::last_started_at),
                  field("last_completed_at", &R::last_completed_at),
                  field("last_success_at", &R::last_success_at), field("last_run_id", &R::last_run_id),
                  field("retry_attempts", &R::retry_attempts), field("next_retry_at", &R::next_retry_at),
                  field("retry_source_run_id", &R::retry_source_run_id));
// Differs from the write order: {} is reported as missing retry_attempts, although job_id is
// written first.
JSONX_MISSING_ORDER(job::CheckpointRecord, "retry_attempts", "job_id");

}  // namespace internal::jsonx

namespace job {

using platform::Task;

JSONX_RECORD_CODECS(CheckpointRecord)

InvalidCheckpointJobId::InvalidCheckpointJobId(std::string_view job_id)
    : platform::Failure("Invalid job id for a checkpoint file: " + std::string(job_id) +
                        " (it must not contain \"/\" or a NUL character)") {}

std::string CheckpointStore::checkpoint_file(std::string_view job_id) const {
  return trelmont::pathx::join(directory_, std::string(job_id) + ".json");
}

std::optional<CheckpointRecord> CheckpointStore::get(std::string_view job_id) const {
  if (const auto* record = records_.find(job_id)) return *record;
  return std::nullopt;
}

Task<void> CheckpointStore::load() {
  clear_map(records_);
  // Raised before the directory check, since the map has been emptied even when there is nothing
  // to read.
  ++generation_;
  if (!co_await trelmont::fsx::exists(directory_)) co_return;
  auto entries = co_await trelmont::fsx::list_directory(directory_);
  for (const auto& entry : entries) {
    if (!entry.name.ends_with(".json")) continue;
    // A checkpoint that is no regular file or is past a job file's bound is said and passed over.
    auto read =
        co_await trelmont::fsx::bounds::read_optional_entry(entry, trelmont::fsx::bounds::kJobFileBytes);
    if (!read) continue;
    std::string text = trelmont::fsx::as_text(std::move(*read));
    CheckpointRecord record;
    try {
      record = CheckpointRecord::from_json(platform::json::parse(text));
    } catch (const platform::json::ParseError& e) {
      throw platform::Failure("Failed to load job checkpoint from " + entry.path + ": " + e.text());
    } catch (const platform::json::DecodeError& e) {
      throw platform::Failure("Failed to load job checkpoint from " + entry.path + ": " + e.decode_text());
    }
    // The key comes from the record, not the file name: other.json holding job_id "j1" is stored
    // under "j1". It is copied out first because the record is moved in the same call.
    std::string key = record.job_id;
    records_.set(std::move(key), std::move(record));
    // Counted per record, because the loop suspends at each read and other code may see the partly
    // filled map in between.
    ++generation_;
  }
}

namespace {
// A slash would lead the path out of the checkpoint directory or into a subdirectory, and a NUL
// would end the name early in system calls.
bool names_a_file(std::string_view job_id) {
  return job_id.find('/') == std::string_view::npos && job_id.find('\0') == std::string_view::npos;
}
}  // namespace

std::optional<std::function<void()>> CheckpointStore::blocking_write(const CheckpointRecord& record) const {
  if (!names_a_file(record.job_id)) return std::nullopt;
  // Captures copies of the directory, path and finished text, so the returned function uses
  // neither the store nor the record and may run later on another thread. Changes made to the
  // record after this call are not written.
  return [directory = directory_, path = checkpoint_file(record.job_id),
          text = platform::json::write(record.to_json())] {
    store_io::make_directories_quietly_blocking({directory});
    trelmont::fsx::write_record_blocking(path, text, 0644);
  };
}

void CheckpointStore::remember(CheckpointRecord record) {
  std::string key = record.job_id;
  records_.set(std::move(key), std::move(record));
  ++generation_;
}

Task<void> CheckpointStore::save_checkpoint(CheckpointRecord record) {
  // Runs before the first suspension, so get() returns the new record while the write is still
  // pending, and keeps it if the write fails or the id is refused.
  remember(record);
  if (!names_a_file(record.job_id)) {
    // The directory is created for a refused id too; only the record's file is left out.
    co_await store_io::make_directories_quietly({directory_});
    throw InvalidCheckpointJobId(record.job_id);
  }
  // One call on the worker pool: the directory (a failure there shows as the write's), then the record.
  std::string path = checkpoint_file(record.job_id);
  std::string text = platform::json::write(record.to_json());
  // Capturing by reference holds here because this coroutine stays suspended until the call is
  // done, which keeps path and text alive in its frame.
  co_await platform::run_blocking([&] {
    store_io::make_directories_quietly_blocking({directory_});
    trelmont::fsx::write_record_blocking(path, text, 0644);
  });
}

}  // namespace job
