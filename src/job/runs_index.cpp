// The runs index: scanning runs/, merging the scan with the index file or the in-memory maps, and writing
// index/runs.json.

#include <algorithm>

#include "job/store.hpp"
#include "job/store_io.hpp"
#include "platform/async.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;
using trelmont::fsx::DirectoryEntry;
using trelmont::fsx::FileKind;

namespace {

// Runs directories are scanned in this many slices side by side on the worker pool.
constexpr std::size_t kScanSlices = 8;
constexpr std::size_t kMinEntriesPerSlice = 256;

template <class T>
std::optional<T> try_decode_file_blocking(const std::string& path) {
  std::string text;
  try {
    text = store_io::read_text_blocking(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<T> out;
  try {
    platform::json::parse_scratch(text,
                                  [&](const boost::json::value& v) { out = T::from_json(v, JsonPath{}); });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

bool ends_with_json(std::string_view name) {
  return name.size() >= 5 && name.substr(name.size() - 5) == ".json";
}

// One run directory: its meta.json and its steps/*.json. Existence checks and listings that fail for any
// reason but absence raise.
void scan_run_directory(const DirectoryEntry& entry, RunsIndexFile& out) {
  std::string meta = trelmont::pathx::join(entry.path, "meta.json");
  if (store_io::exists_blocking(meta))
    if (auto run = try_decode_file_blocking<JobRun>(meta)) out.runs.push_back(std::move(*run));
  std::string steps = trelmont::pathx::join(entry.path, "steps");
  if (!store_io::exists_blocking(steps)) return;
  for (const DirectoryEntry& file : store_io::list_blocking(steps)) {
    if (file.kind != FileKind::Regular || !ends_with_json(file.name)) continue;
    if (auto step = try_decode_file_blocking<JobStepRun>(file.path)) out.steps.push_back(std::move(*step));
  }
}

template <class T>
void append_moved(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// `first`'s records, then `second`'s: a later record of a key replaces the earlier in its place.
RunsIndexFile merge_indexes(RunsIndexFile first, RunsIndexFile second) {
  OrderedMap<JobRun> runs;
  runs.reserve(first.runs.size() + second.runs.size());
  for (auto& run : first.runs) runs.set(run.id, std::move(run));
  for (auto& run : second.runs) runs.set(run.id, std::move(run));
  OrderedMap<JobStepRun> steps;
  steps.reserve(first.steps.size() + second.steps.size());
  for (auto& step : first.steps) steps.set(step_run_key(step), std::move(step));
  for (auto& step : second.steps) steps.set(step_run_key(step), std::move(step));
  return RunsIndexFile{runs.values(), steps.values()};
}

}  // namespace

Task<RunsIndexFile> SystemStore::runs_index_from_disk() {
  std::string dir = runs_dir();
  std::vector<DirectoryEntry> entries = co_await platform::run_blocking([&] {
    if (!store_io::exists_blocking(dir)) return std::vector<DirectoryEntry>{};
    auto listed = store_io::list_blocking(dir);
    std::erase_if(listed, [](const DirectoryEntry& e) { return e.kind != FileKind::Directory; });
    return listed;
  });

  std::size_t slices = std::clamp<std::size_t>(entries.size() / kMinEntriesPerSlice, 1, kScanSlices);
  std::vector<RunsIndexFile> parts(slices);
  std::size_t per_slice = (entries.size() + slices - 1) / slices;
  platform::TaskGroup group;
  for (std::size_t s = 0; s < slices; ++s) {
    std::size_t begin = std::min(entries.size(), s * per_slice);
    std::size_t end = std::min(entries.size(), begin + per_slice);
    RunsIndexFile* part = &parts[s];
    group.spawn([](const std::vector<DirectoryEntry>& all, std::size_t b, std::size_t e,
                   RunsIndexFile* into) -> Task<void> {
      co_await platform::run_blocking([&] {
        for (std::size_t i = b; i < e; ++i) scan_run_directory(all[i], *into);
      });
    }(entries, begin, end, part));
  }
  co_await group.wait();

  RunsIndexFile scanned;
  for (auto& part : parts) {
    append_moved(scanned.runs, part.runs);
    append_moved(scanned.steps, part.steps);
  }
  co_return scanned;
}

RunsIndexFile SystemStore::merged_with_memory(RunsIndexFile scanned) const {
  OrderedMap<JobRun> merged_runs;
  merged_runs.reserve(scanned.runs.size() + runs.size());
  for (auto& run : scanned.runs) merged_runs.set(run.id, std::move(run));
  for (const auto& [key, run] : runs) merged_runs.set(key, run);
  OrderedMap<JobStepRun> merged_steps;
  merged_steps.reserve(scanned.steps.size() + step_runs.size());
  for (auto& step : scanned.steps) merged_steps.set(step_run_key(step), std::move(step));
  for (const auto& [key, step] : step_runs) merged_steps.set(key, step);
  return RunsIndexFile{merged_runs.values(), merged_steps.values()};
}

Task<void> SystemStore::save_runs_index_unlocked() {
  RunsIndexFile scanned = co_await runs_index_from_disk();
  co_await write_runs_index_cache_unlocked(merged_with_memory(std::move(scanned)));
}

Task<void> SystemStore::write_runs_index_cache_unlocked(const RunsIndexFile& index) {
  co_await store_io::write_json_file(runs_index_file(), index.to_json());
}

Task<RunsIndexFile> SystemStore::merged_over_index_file(const RunsIndexFile& scanned) {
  std::string path = runs_index_file();
  if (!co_await trelmont::fsx::exists(path)) co_return scanned;
  std::optional<RunsIndexFile> stored =
      co_await platform::run_blocking([&] { return try_decode_file_blocking<RunsIndexFile>(path); });
  if (!stored) co_return scanned;
  co_return merge_indexes(std::move(*stored), scanned);
}

Task<RunsIndexFile> SystemStore::load_runs_index_best_effort() {
  RunsIndexFile scanned = co_await runs_index_from_disk();
  co_return co_await merged_over_index_file(scanned);
}

}  // namespace job
