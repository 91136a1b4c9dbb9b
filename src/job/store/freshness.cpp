// What other processes saved into the store while this one runs: a gateway serves for days beside
// `proposal` commands and other gateways that save into the same store, so its reads take in the files
// those processes changed (job/store.hpp, take_in_changes).
//
// Run records are files of their own: a run directory whose meta.json or steps/ has another stamp than at
// this process's last look is read again, and each record whose text differs from the map's replaces it.
// The first look at a directory reads it whole. A run whose save is under way in this process is left to
// that save (its map entry is newer than its file).

#include <unordered_map>
#include <utility>

#include "job/store/io.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;
using trelmont::pathx::join;

namespace detail {

struct SeenRunFiles {
  struct Stamps {
    store_io::FileStamp meta;
    store_io::FileStamp steps;
  };
  std::unordered_map<std::string, Stamps> runs;
};

}  // namespace detail

namespace {

// One run directory as found: its stamps and, when they changed, the texts of its records.
struct FoundRun {
  std::string id;
  detail::SeenRunFiles::Stamps stamps;
  bool changed = false;
  std::optional<std::string> meta_text;
  std::vector<std::string> step_texts;
};

// Blocking: the run directories under `runs_dir` (or only `only`) whose stamps differ from `seen`, with
// their record texts; unreadable files are skipped, as the load's scan skips them.
std::vector<FoundRun> scan_changed_runs_blocking(const std::string& runs_dir,
                                                 const std::optional<std::string>& only,
                                                 const detail::SeenRunFiles& seen) {
  std::vector<std::string> ids;
  if (only) {
    ids.push_back(*only);
  } else {
    if (!store_io::exists_blocking(runs_dir)) return {};
    for (const auto& entry : store_io::list_blocking(runs_dir))
      if (entry.kind == trelmont::fsx::FileKind::Directory) ids.push_back(entry.name);
  }
  std::vector<FoundRun> out;
  for (auto& id : ids) {
    FoundRun found;
    found.id = std::move(id);
    const std::string dir = join(runs_dir, found.id);
    try {
      found.stamps.meta = store_io::stamp_blocking(join(dir, "meta.json"));
      found.stamps.steps = store_io::stamp_blocking(join(dir, "steps"));
    } catch (const std::exception&) {
      continue;
    }
    auto known = seen.runs.find(found.id);
    if (known != seen.runs.end() && known->second.meta == found.stamps.meta &&
        known->second.steps == found.stamps.steps)
      continue;
    found.changed = true;
    if (found.stamps.meta.exists) {
      try {
        found.meta_text = store_io::read_text_blocking(join(dir, "meta.json"));
      } catch (const std::exception&) {
        found.meta_text.reset();
      }
    }
    if (found.stamps.steps.exists) {
      try {
        for (const auto& entry : store_io::list_blocking(join(dir, "steps"))) {
          if (entry.kind != trelmont::fsx::FileKind::Regular || !entry.name.ends_with(".json")) continue;
          try {
            found.step_texts.push_back(store_io::read_text_blocking(entry.path));
          } catch (const std::exception&) {
            continue;
          }
        }
      } catch (const std::exception&) {
        found.step_texts.clear();
      }
    }
    out.push_back(std::move(found));
  }
  return out;
}

template <class Record>
std::optional<Record> decode_record(const std::string& text) {
  try {
    return Record::from_json(platform::json::parse(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The lambdas below are awaited by with_store_lock, which owns them while they run.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

Task<bool> SystemStore::take_in_runs_unlocked(std::optional<std::string> only) {
  if (!seen_runs_) seen_runs_ = std::make_shared<detail::SeenRunFiles>();
  if (only) (void)run_dir(*only);  // refuses an id that is not one path component
  // The read of one run decides whether it is executed or settled: its files are read whole, whatever
  // their stamps say (a stamp may come back with other content: an inode number is reused once the
  // replaced file is gone, and a rewrite within one tick of the clock keeps the modification time), and
  // what they hold replaces the map's records, also while a save of this process is under way (its map
  // copy may be older than the file another process wrote since).
  std::vector<FoundRun> found = co_await platform::run_blocking(
      [dir = runs_dir(), only, seen = only ? detail::SeenRunFiles{} : *seen_runs_] {
        return scan_changed_runs_blocking(dir, only, seen);
      });
  bool changed = false;
  for (FoundRun& run : found) {
    // A save of this run under way in this process holds a newer record than its files; the next look
    // takes the files in again.
    if (!only && run_saves_in_flight_.contains(run.id)) continue;
    seen_runs_->runs[run.id] = run.stamps;
    if (run.meta_text) {
      if (std::optional<JobRun> record = decode_record<JobRun>(*run.meta_text);
          record && record->id == run.id) {
        const JobRun* mine = runs.find(run.id);
        if (!mine || json_text(*mine) != json_text(*record)) {
          std::string id = record->id;
          runs.set(std::move(id), std::move(*record));
          changed = true;
        }
      }
    }
    for (const std::string& text : run.step_texts) {
      std::optional<JobStepRun> record = decode_record<JobStepRun>(text);
      if (!record || record->run_id != run.id) continue;
      std::string key = step_run_key(*record);
      const JobStepRun* mine = step_runs.find(key);
      if (!mine || json_text(*mine) != json_text(*record)) {
        step_runs.set(std::move(key), std::move(*record));
        changed = true;
      }
    }
  }
  // The kept state of the runs index does not know the records taken in: the next refresh scans.
  if (changed) forget_runs_index();
  co_return changed;
}

Task<bool> SystemStore::take_in_changes() {
  bool changed = false;
  try {
    // A look for other processes' saves never waits for them: the next look takes them in.
    co_await with_store_lock_waiting(0, [&]() -> Task<void> {
      if (co_await take_in_entity_files_unlocked()) changed = true;
      if (co_await take_in_runs_unlocked(std::nullopt)) changed = true;
    });
    // NOLINTNEXTLINE(bugprone-empty-catch): another process is saving, see below
  } catch (const trelmont::fsx::LockBusy&) {
    // Another process is saving: this answer goes with what this process has; the next read takes it in.
  }
  co_return changed;
}

Task<bool> SystemStore::take_in_run(std::string run_id) {
  // The read that decides whether a run is executed: a lock another process holds is waited for (its
  // saves are brief), never taken for "nothing changed"; past the bound LockBusy goes to the caller.
  bool changed = false;
  co_await with_store_lock([&]() -> Task<void> { changed = co_await take_in_runs_unlocked(run_id); });
  co_return changed;
}

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)

}  // namespace job
