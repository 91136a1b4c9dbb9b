#include "job/store/checkpoints.hpp"

#include "job/store/io.hpp"
#include "job/store/record_reader.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;

boost::json::value CheckpointRecord::to_json() const {
  boost::json::object o;
  o["job_id"] = job_id;
  if (last_triggered_at) o["last_triggered_at"] = *last_triggered_at;
  if (last_started_at) o["last_started_at"] = *last_started_at;
  if (last_completed_at) o["last_completed_at"] = *last_completed_at;
  if (last_success_at) o["last_success_at"] = *last_success_at;
  if (last_run_id) o["last_run_id"] = *last_run_id;
  o["retry_attempts"] = retry_attempts;
  if (next_retry_at) o["next_retry_at"] = *next_retry_at;
  if (retry_source_run_id) o["retry_source_run_id"] = *retry_source_run_id;
  return o;
}

CheckpointRecord CheckpointRecord::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "CheckpointRecord");
  CheckpointRecord c;
  auto job_id = r.get<std::string>("job_id");
  c.last_triggered_at = r.get<std::int32_t>("last_triggered_at");
  c.last_started_at = r.get<std::int32_t>("last_started_at");
  c.last_completed_at = r.get<std::int32_t>("last_completed_at");
  c.last_success_at = r.get<std::int32_t>("last_success_at");
  c.last_run_id = r.get<std::string>("last_run_id");
  auto retry_attempts = r.get<std::int32_t>("retry_attempts");
  c.next_retry_at = r.get<std::int32_t>("next_retry_at");
  c.retry_source_run_id = r.get<std::string>("retry_source_run_id");
  r.require({"retry_attempts", "job_id"});
  c.job_id = std::move(*job_id);
  c.retry_attempts = *retry_attempts;
  return c;
}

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
  ++generation_;
  if (!co_await trelmont::fsx::exists(directory_)) co_return;
  auto entries = co_await trelmont::fsx::list_directory(directory_);
  for (const auto& entry : entries) {
    if (entry.kind != trelmont::fsx::FileKind::Regular || !entry.name.ends_with(".json")) continue;
    std::string text = co_await trelmont::fsx::read_record_file(entry.path);
    CheckpointRecord record;
    try {
      record = CheckpointRecord::from_json(platform::json::parse(text));
    } catch (const platform::json::ParseError& e) {
      throw platform::Failure("Failed to load job checkpoint from " + entry.path + ": " + e.text());
    } catch (const platform::json::DecodeError& e) {
      throw platform::Failure("Failed to load job checkpoint from " + entry.path + ": " + e.decode_text());
    }
    std::string key = record.job_id;
    records_.set(std::move(key), std::move(record));
    ++generation_;
  }
}

namespace {
bool names_a_file(std::string_view job_id) {
  return job_id.find('/') == std::string_view::npos && job_id.find('\0') == std::string_view::npos;
}
}  // namespace

std::optional<std::function<void()>> CheckpointStore::blocking_write(const CheckpointRecord& record) const {
  if (!names_a_file(record.job_id)) return std::nullopt;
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
  remember(record);
  if (!names_a_file(record.job_id)) {
    co_await store_io::make_directories_quietly({directory_});
    throw InvalidCheckpointJobId(record.job_id);
  }
  // One call on the worker pool: the directory (a failure there shows as the write's), then the record.
  std::string path = checkpoint_file(record.job_id);
  std::string text = platform::json::write(record.to_json());
  co_await platform::run_blocking([&] {
    store_io::make_directories_quietly_blocking({directory_});
    trelmont::fsx::write_record_blocking(path, text, 0644);
  });
}

}  // namespace job
