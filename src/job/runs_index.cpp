// The runs index: scanning runs/, merging the scan with the index file or the in-memory maps, and writing
// index/runs.json.
//
// The scan is the cost of every run save and of the load, so it runs as blocking work on the worker pool, in
// slices side by side, and reaches each run's files relative to the run directory's descriptor. Every path
// that the fast calls cannot settle (anything but "present" or "absent") is re-checked with the plain
// existence test, whose failure is raised.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "job/store.hpp"
#include "job/store_io.hpp"
#include "platform/async.hpp"
#include "platform/error.hpp"
#include "platform/utf.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::OsError;
using platform::Task;
using trelmont::fsx::DirectoryEntry;
using trelmont::fsx::FileKind;

namespace {

constexpr std::size_t kScanSlices = 8;
constexpr std::size_t kMinEntriesPerSlice = 256;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Parses and decodes text; every failure gives nothing. The scratch arena is safe: records copy their JSON
// members out of it.
template <class T>
std::optional<T> try_decode_text(const std::string& text) {
  std::optional<T> out;
  try {
    platform::json::parse_scratch(text,
                                  [&](const boost::json::value& v) { out = T::from_json(v, JsonPath{}); });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

template <class T>
std::optional<T> try_decode_file_blocking(const std::string& path) {
  std::string text;
  try {
    text = store_io::read_text_blocking(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return try_decode_text<T>(text);
}

// Reads an open regular file as strictly valid UTF-8 (bounded like every store file); nothing otherwise.
std::optional<std::string> read_open_file(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > store_io::kMaxStoreFileBytes)
    return std::nullopt;
  std::string bytes;
  try {
    bytes = trelmont::fsx::sys::read_to_end(fd);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (static_cast<std::int64_t>(bytes.size()) > store_io::kMaxStoreFileBytes ||
      !platform::utf::is_valid(bytes))
    return std::nullopt;
  return bytes;
}

template <class T>
std::optional<T> try_decode_at(int dir_fd, const char* name, const std::string& dir_path) {
  Fd file(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.fd < 0) {
    // Absent is no failure; for anything else the existence test decides (and raises when it fails).
    if (errno != ENOENT) store_io::exists_blocking(trelmont::pathx::join(dir_path, name));
    return std::nullopt;
  }
  auto text = read_open_file(file.fd);
  if (!text) return std::nullopt;
  return try_decode_text<T>(*text);
}

bool ends_with_json(std::string_view name) {
  return name.size() >= 5 && name.substr(name.size() - 5) == ".json";
}

// The names of a directory's regular files ending in ".json", in listing order.
std::vector<std::string> json_files_of(DIR* dir, const std::string& path) {
  std::vector<DirectoryEntry> files;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!ends_with_json(name)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        type = DT_REG;
    }
    if (type != DT_REG) continue;
    std::string decoded =
        platform::utf::is_valid(name) ? std::string(name) : platform::utf::decode_lossy(name);
    files.push_back({std::string(name), std::move(decoded), FileKind::Regular});
  }
  if (errno != 0) throw OsError(errno, "readdir", path);
  std::sort(files.begin(), files.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
    return trelmont::fsx::compare_entry_text(a.name, b.name) < 0;
  });
  std::vector<std::string> out;
  out.reserve(files.size());
  for (auto& f : files) out.push_back(std::move(f.path));  // the raw name
  return out;
}

// One run directory: its meta.json and its steps/*.json. A run directory that cannot be opened is scanned
// by paths, so its failures are the plain existence tests' and listings'.
void scan_run_directory(const DirectoryEntry& entry, RunsIndexFile& out) {
  Fd dir(::open(entry.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    std::string meta = trelmont::pathx::join(entry.path, "meta.json");
    if (store_io::exists_blocking(meta))
      if (auto run = try_decode_file_blocking<JobRun>(meta)) out.runs.push_back(std::move(*run));
    std::string steps = trelmont::pathx::join(entry.path, "steps");
    if (!store_io::exists_blocking(steps)) return;
    for (const DirectoryEntry& file : store_io::list_blocking(steps))
      if (file.kind == FileKind::Regular && ends_with_json(file.name))
        if (auto step = try_decode_file_blocking<JobStepRun>(file.path))
          out.steps.push_back(std::move(*step));
    return;
  }
  if (auto run = try_decode_at<JobRun>(dir.fd, "meta.json", entry.path)) out.runs.push_back(std::move(*run));

  std::string steps_path = trelmont::pathx::join(entry.path, "steps");
  int steps_fd = ::openat(dir.fd, "steps", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (steps_fd < 0) {
    int err = errno;
    if (err == ENOENT) return;
    if (!store_io::exists_blocking(steps_path)) return;
    throw OsError(err, "opendir", steps_path);  // present but cannot be listed (a plain file, no permission)
  }
  DIR* steps = ::fdopendir(steps_fd);
  if (!steps) {
    int err = errno;
    ::close(steps_fd);
    throw OsError(err, "opendir", steps_path);
  }
  std::vector<std::string> names;
  try {
    names = json_files_of(steps, steps_path);
  } catch (...) {
    ::closedir(steps);
    throw;
  }
  for (const std::string& name : names)
    if (auto step = try_decode_at<JobStepRun>(::dirfd(steps), name.c_str(), steps_path))
      out.steps.push_back(std::move(*step));
  ::closedir(steps);
}

// The run directories of runs/, in listing order (shorter names first, then by UTF-16 code units; the same
// order as their paths, which share one prefix).
std::vector<DirectoryEntry> run_directories(const std::string& dir) {
  if (!store_io::exists_blocking(dir)) return {};
  DIR* d = ::opendir(trelmont::fsx::sys::c_path(dir, "opendir"));
  if (!d) throw OsError(errno, "opendir", dir);
  struct Named {
    std::size_t units;
    std::string raw;
  };
  std::vector<Named> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        type = DT_DIR;
    }
    if (type != DT_DIR) continue;
    names.push_back(
        {platform::utf::is_valid(name) ? platform::utf::utf16_length(name) : 0, std::string(name)});
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) throw OsError(err, "readdir", dir);
  // Names that are not valid UTF-8 sort by their replaced form, as the listing does.
  for (auto& n : names)
    if (n.units == 0 && !n.raw.empty())
      n.units = platform::utf::utf16_length(platform::utf::decode_lossy(n.raw));
  std::sort(names.begin(), names.end(), [](const Named& a, const Named& b) {
    if (a.units != b.units) return a.units < b.units;
    return platform::utf::compare_utf16(a.raw, b.raw) < 0;
  });
  std::vector<DirectoryEntry> out;
  out.reserve(names.size());
  for (auto& n : names) {
    std::string path = dir + "/" + n.raw;
    out.push_back({std::move(path), std::move(n.raw), FileKind::Directory});
  }
  return out;
}

// Keyed list building: a record of a new key is appended, a record of a present key replaces it in place.
template <class T>
class KeyedList {
 public:
  void put(std::string key, T record) {
    auto [it, inserted] = positions_.try_emplace(std::move(key), records_.size());
    if (inserted)
      records_.push_back(std::move(record));
    else
      records_[it->second] = std::move(record);
  }
  std::vector<T> take() { return std::move(records_); }

 private:
  std::vector<T> records_;
  std::unordered_map<std::string, std::size_t> positions_;
};

// The compact text of the index from record pointers; the same bytes as writing RunsIndexFile::to_json(),
// without building the whole document as one value.
std::string index_text(const std::vector<const JobRun*>& runs, const std::vector<const JobStepRun*>& steps) {
  std::string out = R"({"runs":[)";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i) out += ',';
    append_json(out, *runs[i]);
  }
  out += R"(],"steps":[)";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) out += ',';
    append_json(out, *steps[i]);
  }
  out += "]}";
  return out;
}

template <class T>
std::vector<const T*> pointers_to(const std::vector<T>& records) {
  std::vector<const T*> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(&r);
  return out;
}

// The records of `first` keyed by `key_of`, overlaid with the map: the map's record in the place of the first
// list's record of its key (first occurrence), the map's other records after them in map order.
template <class T, class KeyOf>
std::vector<const T*> overlay(const std::vector<T>& first, const OrderedMap<T>& map, KeyOf key_of) {
  std::unordered_map<std::string, std::size_t> positions;
  std::vector<const T*> out;
  out.reserve(first.size() + map.size());
  for (const auto& record : first) {
    auto [it, inserted] = positions.try_emplace(key_of(record), out.size());
    if (inserted)
      out.push_back(&record);
    else
      out[it->second] = &record;
  }
  for (const auto& [key, record] : map) {
    if (auto it = positions.find(key); it != positions.end())
      out[it->second] = &record;
    else
      out.push_back(&record);
  }
  return out;
}

}  // namespace

// ---- the scan ----

Task<RunsIndexFile> SystemStore::runs_index_from_disk() {
  std::string dir = runs_dir();
  std::vector<DirectoryEntry> entries = co_await platform::run_blocking([&] { return run_directories(dir); });

  std::size_t slices = std::clamp<std::size_t>(entries.size() / kMinEntriesPerSlice, 1, kScanSlices);
  std::vector<RunsIndexFile> parts(slices);
  std::size_t per_slice = (entries.size() + slices - 1) / slices;
  platform::TaskGroup group;
  for (std::size_t s = 0; s < slices; ++s) {
    std::size_t begin = std::min(entries.size(), s * per_slice);
    std::size_t end = std::min(entries.size(), begin + per_slice);
    group.spawn([](const std::vector<DirectoryEntry>& all, std::size_t b, std::size_t e,
                   RunsIndexFile* into) -> Task<void> {
      co_await platform::run_blocking([&] {
        for (std::size_t i = b; i < e; ++i) scan_run_directory(all[i], *into);
      });
    }(entries, begin, end, &parts[s]));
  }
  co_await group.wait();

  RunsIndexFile scanned;
  for (auto& part : parts) {
    scanned.runs.insert(scanned.runs.end(), std::make_move_iterator(part.runs.begin()),
                        std::make_move_iterator(part.runs.end()));
    scanned.steps.insert(scanned.steps.end(), std::make_move_iterator(part.steps.begin()),
                         std::make_move_iterator(part.steps.end()));
  }
  co_return scanned;
}

// ---- writing ----

Task<void> SystemStore::write_runs_index_cache_unlocked(const RunsIndexFile& index) {
  co_await write_runs_index_text(index_text(pointers_to(index.runs), pointers_to(index.steps)));
}

Task<void> SystemStore::write_runs_index_text(std::string text) {
  co_await trelmont::fsx::write_atomic(runs_index_file(), std::move(text), 0644);
}

Task<void> SystemStore::save_runs_index_unlocked() {
  RunsIndexFile scanned = co_await runs_index_from_disk();
  co_await write_runs_index_text(
      index_text(overlay(scanned.runs, runs, [](const JobRun& r) { return r.id; }),
                 overlay(scanned.steps, step_runs, [](const JobStepRun& s) { return step_run_key(s); })));
}

// ---- reading at load ----

Task<std::optional<RunsIndexFile>> SystemStore::read_runs_index_for_load() {
  std::string path = runs_index_file();
  if (!co_await trelmont::fsx::exists(path)) co_return std::nullopt;
  // Parsed on one worker, its records decoded in slices side by side; any failure makes the whole file
  // unusable, as for try_load_runs_index_file.
  std::optional<boost::json::value> document =
      co_await platform::run_blocking([&]() -> std::optional<boost::json::value> {
        try {
          return platform::json::parse(store_io::read_text_blocking(path));
        } catch (const std::exception&) {
          return std::nullopt;
        }
      });
  const boost::json::object* o = document ? document->if_object() : nullptr;
  const boost::json::value* run_values = o ? o->if_contains("runs") : nullptr;
  const boost::json::value* step_values = o ? o->if_contains("steps") : nullptr;
  if (!run_values || !step_values || !run_values->is_array() || !step_values->is_array())
    co_return std::nullopt;
  const boost::json::array& run_items = run_values->get_array();
  const boost::json::array& step_items = step_values->get_array();

  RunsIndexFile index;
  index.runs.resize(run_items.size());
  index.steps.resize(step_items.size());
  std::size_t total = run_items.size() + step_items.size();
  std::size_t slices = std::clamp<std::size_t>(total / (4 * kMinEntriesPerSlice), 1, kScanSlices);
  std::size_t per_slice = (total + slices - 1) / slices;
  std::vector<char> failed(slices, 0);
  platform::TaskGroup group;
  for (std::size_t s = 0; s < slices; ++s) {
    std::size_t begin = std::min(total, s * per_slice), end = std::min(total, begin + per_slice);
    group.spawn([](const boost::json::array* runs_in, const boost::json::array* steps_in, RunsIndexFile* out,
                   std::size_t b, std::size_t e, char* failure) -> Task<void> {
      co_await platform::run_blocking([&] {
        try {
          for (std::size_t i = b; i < e; ++i) {
            if (i < runs_in->size())
              out->runs[i] = JobRun::from_json((*runs_in)[i], JsonPath{});
            else
              out->steps[i - runs_in->size()] =
                  JobStepRun::from_json((*steps_in)[i - runs_in->size()], JsonPath{});
          }
        } catch (const std::exception&) {
          *failure = 1;
        }
      });
    }(&run_items, &step_items, &index, begin, end, &failed[s]));
  }
  co_await group.wait();
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) co_return std::nullopt;
  co_return index;
}

RunsIndexFile SystemStore::merge_scan_over_index(std::optional<RunsIndexFile> stored, RunsIndexFile scanned) {
  if (!stored) return scanned;
  KeyedList<JobRun> merged_runs;
  for (auto& run : stored->runs) merged_runs.put(run.id, std::move(run));
  for (auto& run : scanned.runs) merged_runs.put(run.id, std::move(run));
  KeyedList<JobStepRun> merged_steps;
  for (auto& step : stored->steps) merged_steps.put(step_run_key(step), std::move(step));
  for (auto& step : scanned.steps) merged_steps.put(step_run_key(step), std::move(step));
  return RunsIndexFile{merged_runs.take(), merged_steps.take()};
}

Task<RunsIndexFile> SystemStore::load_runs_index_best_effort() {
  RunsIndexFile scanned = co_await runs_index_from_disk();
  co_return merge_scan_over_index(co_await read_runs_index_for_load(), std::move(scanned));
}

Task<void> SystemStore::load_runs_unlocked(LoadScanOrder& order) {
  // The scan and the read of the index file are independent reads; they run side by side.
  RunsIndexFile scanned;
  std::optional<RunsIndexFile> stored;
  platform::TaskGroup group;
  group.spawn([](SystemStore* store, RunsIndexFile* into) -> Task<void> {
    *into = co_await store->runs_index_from_disk();
  }(this, &scanned));
  group.spawn([](SystemStore* store, std::optional<RunsIndexFile>* into) -> Task<void> {
    *into = co_await store->read_runs_index_for_load();
  }(this, &stored));
  co_await group.wait();

  order.run_keys.reserve(scanned.runs.size());
  for (const auto& run : scanned.runs) order.run_keys.push_back(run.id);
  order.step_keys.reserve(scanned.steps.size());
  for (const auto& step : scanned.steps) order.step_keys.push_back(step_run_key(step));

  // The index file's records, then the scan's: a later record of a key replaces the earlier in its place.
  runs.reserve((stored ? stored->runs.size() : 0) + scanned.runs.size());
  step_runs.reserve((stored ? stored->steps.size() : 0) + scanned.steps.size());
  if (stored)
    for (auto& run : stored->runs) {
      std::string key = run.id;
      runs.set(std::move(key), std::move(run));
    }
  for (auto& run : scanned.runs) {
    std::string key = run.id;
    runs.set(std::move(key), std::move(run));
  }
  if (stored)
    for (auto& step : stored->steps) step_runs.set(step_run_key(step), std::move(step));
  for (auto& step : scanned.steps) step_runs.set(step_run_key(step), std::move(step));
}

Task<void> SystemStore::write_loaded_runs_index_unlocked() {
  std::vector<const JobRun*> run_refs;
  run_refs.reserve(runs.size());
  for (const auto& [key, run] : runs) run_refs.push_back(&run);
  std::vector<const JobStepRun*> step_refs;
  step_refs.reserve(step_runs.size());
  for (const auto& [key, step] : step_runs) step_refs.push_back(&step);
  co_await write_runs_index_text(index_text(run_refs, step_refs));
}

namespace {

// The map's records at the positions of `keys` (first occurrence of each), then its other records in map
// order.
template <class T>
std::vector<const T*> in_scan_order(const OrderedMap<T>& map, const std::vector<std::string>& keys) {
  std::vector<char> placed(map.size(), 0);
  std::vector<const T*> out;
  out.reserve(map.size());
  for (const auto& key : keys) {
    auto position = map.position_of(key);
    if (!position || placed[*position]) continue;
    placed[*position] = 1;
    out.push_back(&map.entry_at(*position).second);
  }
  for (std::size_t i = 0; i < map.size(); ++i)
    if (!placed[i]) out.push_back(&map.entry_at(i).second);
  return out;
}

}  // namespace

Task<void> SystemStore::rebuild_runs_index_after_load_unlocked(const LoadScanOrder& order) {
  // What a fresh scan merged with the maps gives while the load wrote no run file since its own scan.
  co_await write_runs_index_text(
      index_text(in_scan_order(runs, order.run_keys), in_scan_order(step_runs, order.step_keys)));
}

}  // namespace job
