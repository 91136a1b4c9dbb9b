// The runs index: scanning runs/, merging the scan with the index file or the in-memory maps, and writing
// index/runs.json; the state kept between saves so that a save's refresh needs no scan.
//
// The scan is the cost of the load (and of a refresh without a kept state), so it runs as blocking work on
// the worker pool, in slices side by side, and reaches each run's files relative to the run directory's
// descriptor. Every path that the fast calls cannot settle (anything but "present" or "absent") is re-checked
// with the plain existence test, whose failure is raised.
//
// The kept state (RunsIndexState) mirrors what a scan merged with the maps gives: the places of the records
// in scan order (run directories in listing order; in each, meta.json, then steps/*.json in listing order),
// and per key the text of its record. A save's refresh concatenates those texts: its cost is the size of
// the index, not a read of every record file.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "job/paths.hpp"
#include "job/store/io.hpp"
#include "job/store/store.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/open.hpp"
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
// The run directories are read in more, smaller slices than the workers: a worker that the machine's other
// load holds up delays only its slice, while the others take the remaining ones.
constexpr std::size_t kScanTreeSlices = 64;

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

// Reads an open regular file as strictly valid UTF-8 (bounded like every store file); nothing otherwise. The
// one fstat serves both the refusal of what is not a regular file within the bound and the size of the read.
// A failed read is passed over, never shown, so `folder` (the file's folder) names it: no path is built for
// each of the scan's files.
std::optional<std::string> read_open_file(int fd, const std::string& folder) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > store_io::kMaxStoreFileBytes)
    return std::nullopt;
  std::string bytes;
  try {
    bytes = trelmont::fsx::read_descriptor_with_status(fd, folder, store_io::kMaxStoreFileBytes, st);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!platform::utf::is_valid(bytes)) return std::nullopt;
  return bytes;
}

template <class T>
std::optional<T> try_decode_at(int dir_fd, const char* name, const std::string& dir_path) {
  Fd file(trelmont::fsx::openat_nonblocking(dir_fd, name, trelmont::fsx::Links::Follow));
  if (file.fd < 0) {
    // Absent is no failure; for anything else the existence test decides (and raises when it fails).
    if (errno != ENOENT) store_io::exists_blocking(trelmont::pathx::join(dir_path, name));
    return std::nullopt;
  }
  auto text = read_open_file(file.fd, dir_path);
  if (!text) return std::nullopt;
  return try_decode_text<T>(*text);
}

bool ends_with_json(std::string_view name) {
  return name.size() >= 5 && name.substr(name.size() - 5) == ".json";
}

// The regular files of the open directory `dir_fd` whose names end in ".json", in listing order: `path`
// holds the raw name, `name` its decoded form. Read with getdents64 into a buffer of this thread's, without
// a DIR stream (whose set-up is one more call on the descriptor table that the scan's threads share).
std::vector<DirectoryEntry> json_files_of(int dir_fd, const std::string& path) {
  struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
  };
  thread_local std::vector<char> buffer(32 * 1024);
  std::vector<DirectoryEntry> files;
  for (;;) {
    long n = trelmont::fsx::read_directory_records(dir_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError(errno, "readdir", path);
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer.data() + at);  // NOLINT
      at += entry->d_reclen;
      const char* raw = &entry->d_name[0];
      std::string_view name = raw;
      if (!ends_with_json(name)) continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(dir_fd, raw, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) type = DT_REG;
      }
      if (type != DT_REG) continue;
      std::string decoded =
          platform::utf::is_valid(name) ? std::string(name) : platform::utf::decode_lossy(name);
      files.push_back({std::string(name), std::move(decoded), FileKind::Regular});
    }
  }
  std::sort(files.begin(), files.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
    return trelmont::fsx::compare_entry_text(a.name, b.name) < 0;
  });
  return files;
}

// A directory of runs/: its raw name, and the UTF-16 length of the name (ill-formed UTF-8 replaced), which
// orders the listing first.
struct RunDir {
  std::size_t units = 0;
  std::string raw;
};

RunDir run_dir_named(std::string raw) {
  std::size_t units = platform::utf::is_valid(raw)
                          ? platform::utf::utf16_length(raw)
                          : platform::utf::utf16_length(platform::utf::decode_lossy(raw));
  return {units, std::move(raw)};
}

// The listing order of run directories: shorter names first, then by UTF-16 code units (the order of their
// paths too, which share one prefix).
bool listed_before(const RunDir& a, const RunDir& b) {
  if (a.units != b.units) return a.units < b.units;
  return platform::utf::compare_utf16(a.raw, b.raw) < 0;
}

// The listing order of step files within one steps/ directory.
bool step_file_before(const std::string& a, const std::string& b) {
  return trelmont::fsx::compare_entry_text(a, b) < 0;
}

// The scan: the records in scan order, with the place and the key of each.
struct ScannedTree {
  RunsIndexFile records;
  std::vector<RunDir> dirs;             // the run directories, in listing order
  std::vector<std::size_t> run_dirs;    // records.runs[i] is the meta.json of dirs[run_dirs[i]]
  std::vector<std::string> run_keys;    // its key
  std::vector<std::size_t> step_dirs;   // records.steps[i] is in the steps/ of dirs[step_dirs[i]],
  std::vector<std::string> step_files;  //   in the file of this (decoded) name
  std::vector<std::string> step_keys;   // its key
  // With `with_texts` (the load's scan), each record's compact JSON, made beside its decoding.
  bool with_texts = false;
  std::vector<std::string> run_texts, step_texts;

  void add_run(std::size_t dir, JobRun run) {
    run_dirs.push_back(dir);
    run_keys.push_back(run.id);
    if (with_texts) run_texts.push_back(json_text(run));
    records.runs.push_back(std::move(run));
  }
  void add_step(std::size_t dir, std::string file, JobStepRun step) {
    step_dirs.push_back(dir);
    step_files.push_back(std::move(file));
    step_keys.push_back(step_run_key(step));
    if (with_texts) step_texts.push_back(json_text(step));
    records.steps.push_back(std::move(step));
  }
  // Room for the records of every slice, so that appending them moves each record once.
  void reserve_for(const std::vector<ScannedTree>& parts) {
    std::size_t run_count = records.runs.size(), step_count = records.steps.size();
    for (const ScannedTree& part : parts) {
      run_count += part.records.runs.size();
      step_count += part.records.steps.size();
    }
    records.runs.reserve(run_count);
    run_dirs.reserve(run_count);
    run_keys.reserve(run_count);
    if (with_texts) {
      run_texts.reserve(run_count);
      step_texts.reserve(step_count);
    }
    records.steps.reserve(step_count);
    step_dirs.reserve(step_count);
    step_files.reserve(step_count);
    step_keys.reserve(step_count);
  }
  // Appends a slice's records (their directory indexes are the whole listing's).
  void append(ScannedTree&& part) {
    auto move_all = [](auto& to, auto& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    move_all(records.runs, part.records.runs);
    move_all(records.steps, part.records.steps);
    move_all(run_dirs, part.run_dirs);
    move_all(run_keys, part.run_keys);
    move_all(step_dirs, part.step_dirs);
    move_all(step_files, part.step_files);
    move_all(step_keys, part.step_keys);
    move_all(run_texts, part.run_texts);
    move_all(step_texts, part.step_texts);
  }
};

// One run directory (dirs[index], `raw` under runs/ at `runs_path`): its meta.json and its steps/*.json,
// reached relative to the descriptor of runs/ (`runs_fd`), so that the run directory itself is not opened.
// Without that descriptor the run is scanned by paths, so its failures are the plain existence tests' and
// listings'.
void scan_run_directory(int runs_fd, const std::string& runs_path, const std::string& raw, std::size_t index,
                        ScannedTree& out) {
  if (runs_fd < 0) {
    std::string path = runs_path + "/" + raw;
    std::string meta = trelmont::pathx::join(path, "meta.json");
    if (store_io::exists_blocking(meta))
      if (auto run = try_decode_file_blocking<JobRun>(meta)) out.add_run(index, std::move(*run));
    std::string steps = trelmont::pathx::join(path, "steps");
    if (!store_io::exists_blocking(steps)) return;
    for (const DirectoryEntry& file : store_io::list_blocking(steps))
      if (file.kind == FileKind::Regular && ends_with_json(file.name))
        if (auto step = try_decode_file_blocking<JobStepRun>(file.path))
          out.add_step(index, file.name, std::move(*step));
    return;
  }
  std::string meta_name = raw + "/meta.json";
  if (auto run = try_decode_at<JobRun>(runs_fd, meta_name.c_str(), runs_path))
    out.add_run(index, std::move(*run));

  std::string steps_name = raw + "/steps";
  std::string steps_path = runs_path + "/" + steps_name;
  int steps_fd = trelmont::fsx::open_directory_at(runs_fd, steps_name.c_str());
  if (steps_fd < 0) {
    int err = errno;
    if (err == ENOENT) return;
    if (!store_io::exists_blocking(steps_path)) return;
    throw OsError(err, "opendir", steps_path);  // present but cannot be listed (a plain file, no permission)
  }
  Fd steps(steps_fd);
  std::vector<DirectoryEntry> files = json_files_of(steps.fd, steps_path);
  for (DirectoryEntry& file : files)  // path: the raw name; name: the decoded one
    if (auto step = try_decode_at<JobStepRun>(steps.fd, file.path.c_str(), steps_path))
      out.add_step(index, std::move(file.name), std::move(*step));
}

// The run directories of runs/, in listing order.
std::vector<RunDir> run_directories(const std::string& dir) {
  if (!store_io::exists_blocking(dir)) return {};
  DIR* d = ::opendir(trelmont::fsx::sys::c_path(dir, "opendir"));
  if (!d) throw OsError(errno, "opendir", dir);
  std::vector<std::string> names;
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
    names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) throw OsError(err, "readdir", dir);
  std::vector<RunDir> out;
  out.reserve(names.size());
  // Names that are not valid UTF-8 sort by their replaced form's length, as the listing does.
  bool ascii = true;
  for (auto& name : names) {
    ascii = ascii && std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    out.push_back(run_dir_named(std::move(name)));
  }
  if (ascii)  // one UTF-16 unit per byte: the listing order is that of the lengths, then of the bytes
    std::sort(out.begin(), out.end(), [](const RunDir& a, const RunDir& b) {
      if (a.raw.size() != b.raw.size()) return a.raw.size() < b.raw.size();
      return a.raw < b.raw;
    });
  else
    std::sort(out.begin(), out.end(), listed_before);
  return out;
}

// Scans runs/ under `dir`: the run directories listed on one worker, then read in slices side by side.
Task<ScannedTree> scan_runs_tree(std::string dir, bool with_texts = false) {
  ScannedTree scanned;
  scanned.with_texts = with_texts;
  scanned.dirs = co_await platform::run_blocking([&] { return run_directories(dir); });
  const std::vector<RunDir>& entries = scanned.dirs;

  std::size_t slices = std::clamp<std::size_t>(entries.size() / kMinEntriesPerSlice, 1, kScanTreeSlices);
  std::vector<ScannedTree> parts(slices);
  for (ScannedTree& part : parts) part.with_texts = with_texts;
  std::size_t per_slice = (entries.size() + slices - 1) / slices;
  platform::TaskGroup group;
  for (std::size_t s = 0; s < slices; ++s) {
    std::size_t begin = std::min(entries.size(), s * per_slice);
    std::size_t end = std::min(entries.size(), begin + per_slice);
    group.spawn([](const std::string* runs_dir, const std::vector<RunDir>* all, std::size_t b, std::size_t e,
                   ScannedTree* into) -> Task<void> {
      co_await platform::run_blocking([&] {
        Fd runs(trelmont::fsx::open_directory(*runs_dir));
        // A run directory holds one run record, mostly.
        into->records.runs.reserve(e - b);
        into->run_dirs.reserve(e - b);
        into->run_keys.reserve(e - b);
        if (into->with_texts) into->run_texts.reserve(e - b);
        for (std::size_t i = b; i < e; ++i) scan_run_directory(runs.fd, *runs_dir, (*all)[i].raw, i, *into);
      });
    }(&dir, &entries, begin, end, &parts[s]));
  }
  co_await group.wait();
  scanned.reserve_for(parts);
  for (auto& part : parts) scanned.append(std::move(part));
  co_return scanned;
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

// Whether the scan would read `text` from a record file back as a record whose key is `key`.
template <class T, class KeyOf>
bool reads_back_as(const std::string& text, std::string_view key, KeyOf key_of) {
  if (text.size() > store_io::kMaxStoreFileBytes || !platform::utf::is_valid(text)) return false;
  auto record = try_decode_text<T>(text);
  return record && key_of(*record) == key;
}

}  // namespace

// ---- the state kept between saves ----

struct SystemStore::RunsIndexState {
  struct Entry {
    std::string text;           // the record's compact JSON: the map's record, else the last one scanned
    std::size_t places = 0;     // the record files that hold the key
    bool in_memory = false;     // the map holds the key
    std::uint64_t written = 0;  // the last text() that wrote it
  };
  using Entries = std::unordered_map<std::string, Entry, TextKeyHash, std::equal_to<>>;
  struct RunPlace {
    RunDir dir;
    Entry* entry;
  };
  struct StepPlace {
    RunDir dir;
    std::string file;
    Entry* entry;
  };
  // One kind of record (runs, or step runs). Entries are nodes of an unordered_map, so pointers to them stay
  // valid while it grows.
  template <class Place>
  struct Table {
    Entries entries;
    std::vector<Place> places;  // scan order
    std::vector<Entry*> tail;   // map records that had no place when they joined, in map order
    std::size_t in_memory = 0;  // entries with in_memory set
    bool* unchanged = nullptr;  // the state's unchanged_since_load, cleared by every change

    // The map's record of `key` changed to the one with this text.
    void set_in_memory(std::string_view key, const std::string& text) {
      *unchanged = false;
      auto [it, created] = entries.try_emplace(std::string(key));
      Entry& entry = it->second;
      entry.text = text;
      if (!entry.in_memory) {
        entry.in_memory = true;
        ++in_memory;
      }
      // A key new to the map goes after every other one, so appending keeps the tail in map order.
      if (created) tail.push_back(&entry);
    }

    // The file at the place `probe` is positioned at (the first place not before it) now holds `key`.
    // False when the place held another key, whose record leaves it: the state cannot follow that.
    template <class Before, class Same>
    bool written(Place probe, std::string_view key, Before before, Same same) {
      *unchanged = false;
      auto found = entries.find(key);
      if (found == entries.end()) return false;
      Entry* entry = &found->second;
      auto at = std::lower_bound(places.begin(), places.end(), probe, before);
      for (auto it = at; it != places.end() && !before(probe, *it); ++it)
        if (same(*it, probe)) return it->entry == entry;
      probe.entry = entry;
      places.insert(at, std::move(probe));
      ++entry->places;
      return true;
    }

    void append_to(std::string& out, std::uint64_t write) {
      bool first = true;
      auto put = [&](Entry* entry) {
        if (entry->written == write) return;  // a later place of a key already written
        entry->written = write;
        if (!first) out += ',';
        first = false;
        out += entry->text;
      };
      for (const Place& place : places) put(place.entry);
      // A record that found a place keeps it (a state whose record leaves a place is dropped).
      std::erase_if(tail, [](const Entry* entry) { return entry->places > 0; });
      for (Entry* entry : tail) put(entry);
    }
  };

  Table<RunPlace> runs;
  Table<StepPlace> steps;
  std::uint64_t writes = 0;
  std::size_t last_size = 0;
  // Set by the load when the index file it read is this state's text; no entry or place changed since.
  bool unchanged_since_load = false;

  RunsIndexState() {
    runs.unchanged = &unchanged_since_load;
    steps.unchanged = &unchanged_since_load;
  }
  RunsIndexState(const RunsIndexState&) = delete;
  RunsIndexState& operator=(const RunsIndexState&) = delete;

  // From a scan and the maps, the state that a merge of the two gives. `scanned_records` tells whether the
  // scan still holds its records (the load moved them into the maps); without them every scanned key must
  // be in a map, or there is no state.
  // `run_texts` and `step_texts`, when given, hold the compact JSON of each map record in map order.
  static std::unique_ptr<RunsIndexState> build(const ScannedTree& scan, bool scanned_records,
                                               const OrderedMap<JobRun>& run_map,
                                               const OrderedMap<JobStepRun>& step_map,
                                               std::vector<std::string>* run_texts = nullptr,
                                               std::vector<std::string>* step_texts = nullptr) {
    auto state = std::make_unique<RunsIndexState>();
    bool runs_known =
        fill(state->runs, scan.run_keys, scan.records.runs, scanned_records, run_map, run_texts,
             [&](std::size_t i, Entry* entry) { return RunPlace{scan.dirs[scan.run_dirs[i]], entry}; });
    bool steps_known =
        runs_known && fill(state->steps, scan.step_keys, scan.records.steps, scanned_records, step_map,
                           step_texts, [&](std::size_t i, Entry* entry) {
                             return StepPlace{scan.dirs[scan.step_dirs[i]], scan.step_files[i], entry};
                           });
    if (!steps_known) return nullptr;
    return state;
  }

  // One table of build(): the scanned keys at their places (place_at(i, entry) makes the i-th), then the
  // map's records. False when a scanned key is in no map while the scan no longer holds its record.
  template <class Place, class Record, class PlaceAt>
  static bool fill(Table<Place>& table, const std::vector<std::string>& keys,
                   const std::vector<Record>& scanned, bool scanned_records, const OrderedMap<Record>& map,
                   std::vector<std::string>* texts, PlaceAt place_at) {
    table.entries.reserve(map.size() + keys.size());
    table.places.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string& key = keys[i];
      Entry& entry = table.entries[key];
      ++entry.places;
      table.places.push_back(place_at(i, &entry));
      if (map.contains(key)) continue;
      if (!scanned_records) return false;
      entry.text = json_text(scanned[i]);  // the last scanned record of a key wins
    }
    for (std::size_t i = 0; i < map.size(); ++i) {
      const auto& [key, record] = map.entry_at(i);
      Entry& entry = table.entries[key];
      entry.text = texts ? std::move((*texts)[i]) : json_text(record);
      entry.in_memory = true;
      ++table.in_memory;
      if (entry.places == 0) table.tail.push_back(&entry);
    }
    return true;
  }

  // Every key of the maps has its entry: no map gained a key behind the saves' backs.
  bool covers(const OrderedMap<JobRun>& run_map, const OrderedMap<JobStepRun>& step_map) const {
    return runs.in_memory == run_map.size() && steps.in_memory == step_map.size();
  }

  bool run_written(const JobRun& run) {
    return runs.written(
        RunPlace{run_dir_named(run.id), nullptr}, run.id,
        [](const RunPlace& a, const RunPlace& b) { return listed_before(a.dir, b.dir); },
        [](const RunPlace& a, const RunPlace& b) { return a.dir.raw == b.dir.raw; });
  }

  bool step_written(const JobStepRun& step) {
    return steps.written(
        StepPlace{run_dir_named(step.run_id), safe_step_file_segment(step.step_id) + ".json", nullptr},
        step_run_key(step),
        [](const StepPlace& a, const StepPlace& b) {
          if (listed_before(a.dir, b.dir)) return true;
          if (listed_before(b.dir, a.dir)) return false;
          return step_file_before(a.file, b.file);
        },
        [](const StepPlace& a, const StepPlace& b) { return a.dir.raw == b.dir.raw && a.file == b.file; });
  }

  // The index: each key at its first place, then the map records without a place.
  std::string text() {
    ++writes;
    std::string out;
    out.reserve(last_size + 16);
    out += R"({"runs":[)";
    runs.append_to(out, writes);
    out += R"(],"steps":[)";
    steps.append_to(out, writes);
    out += "]}";
    last_size = out.size();
    return out;
  }
};

struct SystemStore::HeldBackIndex {
  SystemStore* store;  // none once the store is gone
  bool scheduled = false;
};

// Here, where the kept state's type is complete.
SystemStore::SystemStore(std::string root_dir) : root(std::move(root_dir)) {}

// A rewrite the coalescing held back is written as the store goes (at the latest at exit), without the store
// lock, which cannot be awaited here: the index is derived data, and a load rebuilds it from runs/ anyway.
SystemStore::~SystemStore() {
  write_pending_controller_files_at_end();
  if (held_back_) held_back_->store = nullptr;  // a scheduled write then ends when it wakes
  if (!runs_index_pending_ || !runs_index_) return;
  try {
    trelmont::fsx::write_record_blocking(runs_index_file(), runs_index_->text(), 0644);
  } catch (const std::exception&) {
    // Nobody is left to tell; the next load writes the index again.
  }
}

void SystemStore::forget_runs_index() { runs_index_.reset(); }

void SystemStore::note_run_in_memory(const JobRun& run, const std::string& text) {
  if (runs_index_) runs_index_->runs.set_in_memory(run.id, text);
}

void SystemStore::note_step_in_memory(const JobStepRun& step, const std::string& text) {
  if (runs_index_) runs_index_->steps.set_in_memory(step_run_key(step), text);
}

bool SystemStore::scan_reads_back(const JobRun& run, const std::string& text) const {
  return runs_index_ && reads_back_as<JobRun>(text, run.id, [](const JobRun& r) { return r.id; });
}

bool SystemStore::scan_reads_back(const JobStepRun& step, const std::string& text) const {
  return runs_index_ && reads_back_as<JobStepRun>(text, step_run_key(step),
                                                  [](const JobStepRun& s) { return step_run_key(s); });
}

void SystemStore::note_file_written(const JobRun& run, bool reads_back) {
  if (runs_index_ && !(reads_back && runs_index_->run_written(run))) runs_index_.reset();
}

void SystemStore::note_file_written(const JobStepRun& step, bool reads_back) {
  if (runs_index_ && !(reads_back && runs_index_->step_written(step))) runs_index_.reset();
}

// ---- the scan ----

Task<RunsIndexFile> SystemStore::runs_index_from_disk() {
  co_return (co_await scan_runs_tree(runs_dir())).records;
}

// ---- writing ----

Task<void> SystemStore::write_runs_index_cache_unlocked(const RunsIndexFile& index) {
  co_await write_runs_index_text(index_text(pointers_to(index.runs), pointers_to(index.steps)));
}

namespace {

std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Task<void> SystemStore::write_runs_index_text(std::string text) {
  runs_index_pending_ = false;
  runs_index_written_ms_ = steady_now_ms();
  co_await trelmont::fsx::write_record(runs_index_file(), std::move(text), 0644);
}

Task<void> SystemStore::save_runs_index_unlocked() {
  ScannedTree scanned = co_await scan_runs_tree(runs_dir());
  runs_index_ = RunsIndexState::build(scanned, true, runs, step_runs);
  co_await write_runs_index_text(runs_index_->text());
}

namespace {

// The scheduled index writes of every store: never cancelled (a store may go while one sleeps; it then
// finds no store and ends), so the group lives as long as the process.
platform::TaskGroup& held_back_writes() {
  static auto* group = new platform::TaskGroup;  // NOLINT(cppcoreguidelines-owning-memory): lives to the end
  return *group;
}

}  // namespace

// Touches the store only between suspensions, after checking that it is still there: the store may go
// while this task sleeps or waits for the lock or the worker pool.
Task<void> SystemStore::write_held_back_index(std::shared_ptr<HeldBackIndex> held, std::int64_t delay_ms) {
  co_await platform::sleep_ms(delay_ms);
  if (!held->store) co_return;
  held->scheduled = false;
  if (!held->store->runs_index_pending_) co_return;
  std::string lock_path = held->store->store_lock_file();
  try {
    auto lock = co_await trelmont::fsx::LockedFile::acquire(lock_path, {.wait_ms = 0, .mode = 0644});
    SystemStore* store = held->store;
    if (!store || !store->runs_index_pending_ || !store->runs_index_ ||
        !store->runs_index_->covers(store->runs, store->step_runs))
      co_return;  // written meanwhile, or the next save scans
    std::string path = store->runs_index_file();
    std::string text = store->runs_index_->text();
    store->runs_index_pending_ = false;
    store->runs_index_written_ms_ = steady_now_ms();
    co_await trelmont::fsx::write_record(std::move(path), std::move(text), 0644);
    // Held back mostly at the end of a run, whose barrier then ran before this write.
    trelmont::fsx::request_durability_barrier();
  } catch (const std::exception&) {
    // Another process holds the lock, or the write failed: the next save, flush() or the store's end
    // writes the index.
    if (held->store) held->store->runs_index_pending_ = true;
  }
}

Task<void> SystemStore::refresh_runs_index_unlocked(bool now) {
  if (runs_partial_) co_return;  // the maps hold only some runs: the index keeps its text
  const bool kept = runs_index_ && runs_index_->covers(runs, step_runs);
  const std::int64_t since_ms = steady_now_ms() - runs_index_written_ms_;
  if (kept && !now && runs_index_written_ms_ != 0 && since_ms < kRunsIndexIntervalMs) {
    hold_back_runs_index(since_ms);
    co_return;
  }
  if (kept)
    co_await write_runs_index_text(runs_index_->text());
  else
    co_await save_runs_index_unlocked();
}

void SystemStore::hold_back_runs_index(std::int64_t since_ms) {
  runs_index_pending_ = true;
  if (!held_back_) held_back_ = std::make_shared<HeldBackIndex>(HeldBackIndex{this});
  if (!held_back_->scheduled) {
    held_back_->scheduled = true;
    held_back_writes().spawn_ignoring_failure(
        write_held_back_index(held_back_, kRunsIndexIntervalMs - since_ms));
  }
}

Task<bool> SystemStore::write_record_and_index_at_once(std::vector<std::string> dirs, std::string path,
                                                       std::string text, RecordFollowUp& then,
                                                       std::exception_ptr& then_failure) {
  if (!runs_index_ || !runs_index_->covers(runs, step_runs)) co_return false;
  co_await ensure_directories();
  // Decided and made before the lock is tried, which happens before any suspension: no other save of this
  // process can come between the text and its write.
  const std::int64_t since_ms = steady_now_ms() - runs_index_written_ms_;
  const bool hold_back = runs_index_written_ms_ != 0 && since_ms < kRunsIndexIntervalMs;
  std::optional<std::string> index;
  if (!hold_back) index = runs_index_->text();
  std::string index_path = runs_index_file();
  // The follow-up's logs are held for the call (their turns taken without waiting, so that a task that
  // holds the store lock and appends to one of them is never waited for with a log held).
  detail::HeldRunEventLogs logs;
  if (!then.events.empty() && !logs.try_hold(*this, then.events)) co_return false;
  bool done = false;
  try {
    // With a lock wait set, a busy lock answers false here and the locked path below waits for it.
    done = co_await trelmont::fsx::try_with_lock_held(
        store_lock_file(), {.wait_ms = lock_wait_ms, .mode = 0644}, [&] {
          store_io::make_directories_quietly_blocking(dirs);
          trelmont::fsx::write_record_blocking(path, text, 0644);
          if (index) trelmont::fsx::write_record_blocking(index_path, *index, 0644);
          // The record's save is complete here; what follows fails on its own.
          try {  // on the worker pool, not a coroutine
            if (then.blocking) then.blocking();
            logs.append_blocking();
          } catch (...) {
            then_failure = std::current_exception();
          }
        });
  } catch (...) {
    directories_made_ = false;  // as with_store_lock: a directory removed meanwhile is made again
    throw;
  }
  logs.release();
  if (!done) co_return false;
  then = RecordFollowUp{};
  if (index) {
    runs_index_pending_ = false;
    runs_index_written_ms_ = steady_now_ms();
  } else {
    hold_back_runs_index(since_ms);
  }
  co_return true;
}

// ---- reading at load ----

Task<std::optional<RunsIndexFile>> SystemStore::read_runs_index_for_load() {
  std::optional<boost::json::value> document = co_await read_runs_index_document();
  if (!document) co_return std::nullopt;
  co_return co_await decode_runs_index(*document, nullptr);
}

struct SystemStore::KnownTexts {
  std::unordered_map<std::string_view, const std::string*> runs, steps;  // key -> its scanned compact text
};

Task<std::optional<boost::json::value>> SystemStore::read_runs_index_document() {
  std::optional<std::string> text = co_await read_runs_index_text();
  if (!text) co_return std::nullopt;
  co_return co_await parse_runs_index_text(std::move(*text));
}

// Any failure of the read or the parse makes the whole file unusable, as for try_load_runs_index_file.
Task<std::optional<std::string>> SystemStore::read_runs_index_text() {
  std::string path = runs_index_file();
  if (!co_await trelmont::fsx::exists(path)) co_return std::nullopt;
  co_return co_await platform::run_blocking([&]() -> std::optional<std::string> {
    try {
      return store_io::read_text_blocking(path);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
}

Task<std::optional<boost::json::value>> SystemStore::parse_runs_index_text(std::string text) {
  // Parsed on one worker.
  std::optional<boost::json::value> document =
      co_await platform::run_blocking([&]() -> std::optional<boost::json::value> {
        try {
          return platform::json::parse(text);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      });
  if (document) loaded_runs_index_text_ = std::move(text);
  co_return document;
}

namespace {

// The item's key when it is an object whose compact text is the known text of that key; else none.
template <class KeyOf>
std::optional<std::string> known_key(const boost::json::value& item,
                                     const std::unordered_map<std::string_view, const std::string*>& known,
                                     KeyOf key_of) {
  const boost::json::object* o = item.if_object();
  if (!o) return std::nullopt;
  std::optional<std::string> key = key_of(*o);
  if (!key) return std::nullopt;
  auto it = known.find(*key);
  if (it == known.end() || platform::json::write(item) != *it->second) return std::nullopt;
  return key;
}

// Per scanned key, the place of its last record in the scan.
using LastScanned = std::unordered_map<std::string_view, std::size_t>;

LastScanned last_scanned_of(const std::vector<std::string>& keys) {
  LastScanned last;
  last.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) last[keys[i]] = i;
  return last;
}

// Whether `rest` starts with the records of one list as a merge of the scan alone writes them (each key once,
// at its first place, with the text of its last record; comma-separated); if so they are taken off it.
// `last`: none when the keys are known to be unique.
bool starts_with_scanned_list(std::string_view& rest, const std::vector<std::string>& keys,
                              const std::vector<std::string>& texts, const LastScanned* last) {
  const bool unique = !last || last->size() == keys.size();  // then each key's last place is its only one
  std::vector<char> written(unique ? 0 : keys.size(), 0);
  bool first = true;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t at = i;
    if (!unique) {
      at = last->find(keys[i])->second;
      if (written[at]) continue;
      written[at] = 1;
    }
    if (!first) {
      if (!rest.starts_with(',')) return false;
      rest.remove_prefix(1);
    }
    first = false;
    if (!rest.starts_with(texts[at])) return false;
    rest.remove_prefix(texts[at].size());
  }
  return true;
}

// Whether the index file's text is, byte for byte, the index that the scan alone gives. Such a file adds
// nothing to the scan: each of its records is the scanned record of its key, in the scan's first places,
// so merging it changes neither the maps' order nor their records.
bool index_text_is_scan(std::string_view text, const std::vector<std::string>& run_keys,
                        const std::vector<std::string>& run_texts, const LastScanned* last_run,
                        const std::vector<std::string>& step_keys, const std::vector<std::string>& step_texts,
                        const LastScanned* last_step) {
  auto take = [&text](std::string_view piece) {
    if (!text.starts_with(piece)) return false;
    text.remove_prefix(piece.size());
    return true;
  };
  return take(R"({"runs":[)") && starts_with_scanned_list(text, run_keys, run_texts, last_run) &&
         take(R"(],"steps":[)") && starts_with_scanned_list(text, step_keys, step_texts, last_step) &&
         take("]}") && text.empty();
}

// The end (one past) of the compact JSON value that starts at text[at] inside an array: after its closing
// bracket for an object or array, else at the first ',' or ']' outside a string. None when the text ends
// first.
std::optional<std::size_t> item_end(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return std::nullopt;
}

// The items of the array that starts at the front of `rest` (taken off it), when they follow one another
// with no space around the commas; none otherwise.
std::optional<std::vector<std::string_view>> compact_items(std::string_view& rest) {
  std::vector<std::string_view> items;
  if (!rest.starts_with('[')) return std::nullopt;
  rest.remove_prefix(1);
  if (rest.starts_with(']')) {
    rest.remove_prefix(1);
    return items;
  }
  for (;;) {
    std::optional<std::size_t> end = item_end(rest, 0);
    if (!end || *end == 0 || *end >= rest.size()) return std::nullopt;
    items.push_back(rest.substr(0, *end));
    char next = rest[*end];
    rest.remove_prefix(*end + 1);
    if (next == ']') return items;
    if (next != ',') return std::nullopt;
  }
}

// Per compact text, the place in the scan of a record with that text.
std::unordered_map<std::string_view, std::size_t> places_by_text(const std::vector<std::string>& texts) {
  std::unordered_map<std::string_view, std::size_t> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out.emplace(texts[i], i);
  return out;
}

std::optional<std::string> string_at(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = o.if_contains(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

namespace {

// The index file's records as decode_runs_index gives them with the scan's texts known, read without
// parsing the whole file: when the text has the form the store writes ({"runs":[...],"steps":[...]}, its
// items one after the other), an item that is, byte for byte, a scanned record's text is that record (only
// its key's fields are set), and every other item is parsed on its own (its nesting bounded as it would be
// inside the file) and decoded. None when the text has another form, or an item does not parse or decode:
// the caller then parses the whole file, which settles those cases as before.
std::optional<RunsIndexFile> decode_index_items(std::string_view text, const ScannedTree& scan) {
  if (!text.starts_with(R"({"runs":)")) return std::nullopt;
  text.remove_prefix(8);
  std::optional<std::vector<std::string_view>> run_items = compact_items(text);
  if (!run_items || !text.starts_with(R"(,"steps":)")) return std::nullopt;
  text.remove_prefix(9);
  std::optional<std::vector<std::string_view>> step_items = compact_items(text);
  if (!step_items || text != "}") return std::nullopt;

  constexpr std::size_t kItemDepth = platform::json::kMaxDepth - 2;  // inside the file's object and array
  RunsIndexFile index;
  try {
    auto run_places = places_by_text(scan.run_texts);
    index.runs.resize(run_items->size());
    for (std::size_t i = 0; i < run_items->size(); ++i) {
      if (auto it = run_places.find((*run_items)[i]); it != run_places.end())
        index.runs[i].id = scan.run_keys[it->second];
      else
        index.runs[i] = JobRun::from_json(platform::json::parse((*run_items)[i], kItemDepth), JsonPath{});
    }
    run_places = {};
    auto step_places = places_by_text(scan.step_texts);
    index.steps.resize(step_items->size());
    for (std::size_t i = 0; i < step_items->size(); ++i) {
      if (auto it = step_places.find((*step_items)[i]); it != step_places.end()) {
        const JobStepRun& scanned = scan.records.steps[it->second];
        index.steps[i].run_id = scanned.run_id;
        index.steps[i].step_id = scanned.step_id;
      } else {
        index.steps[i] =
            JobStepRun::from_json(platform::json::parse((*step_items)[i], kItemDepth), JsonPath{});
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return index;
}

}  // namespace

Task<std::optional<RunsIndexFile>> SystemStore::decode_runs_index(const boost::json::value& document,
                                                                  const KnownTexts* known) {
  const boost::json::object* o = document.if_object();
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
                   const KnownTexts* texts, std::size_t b, std::size_t e, char* failure) -> Task<void> {
      co_await platform::run_blocking([&] {
        auto run_key = [](const boost::json::object& item) { return string_at(item, "id"); };
        try {
          for (std::size_t i = b; i < e; ++i) {
            if (i < runs_in->size()) {
              const boost::json::value& item = (*runs_in)[i];
              if (texts)
                if (std::optional<std::string> key = known_key(item, texts->runs, run_key)) {
                  out->runs[i].id = std::move(*key);
                  continue;
                }
              out->runs[i] = JobRun::from_json(item, JsonPath{});
            } else {
              const boost::json::value& item = (*steps_in)[i - runs_in->size()];
              JobStepRun& into = out->steps[i - runs_in->size()];
              if (texts) {
                std::optional<std::string> run_id, step_id;
                auto step_key = [&](const boost::json::object& fields) -> std::optional<std::string> {
                  run_id = string_at(fields, "run_id");
                  step_id = string_at(fields, "step_id");
                  if (!run_id || !step_id) return std::nullopt;
                  return step_run_key(*run_id, *step_id);
                };
                if (known_key(item, texts->steps, step_key)) {
                  into.run_id = std::move(*run_id);
                  into.step_id = std::move(*step_id);
                  continue;
                }
              }
              into = JobStepRun::from_json(item, JsonPath{});
            }
          }
        } catch (const std::exception&) {
          *failure = 1;
        }
      });
    }(&run_items, &step_items, &index, known, begin, end, &failed[s]));
  }
  co_await group.wait();
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) co_return std::nullopt;
  co_return index;
}

RunsIndexFile SystemStore::merge_scan_over_index(std::optional<RunsIndexFile> stored, RunsIndexFile scanned) {
  if (!stored) return scanned;
  KeyedList<JobRun> merged_runs;
  // Each key is taken before its record is moved (the order of evaluating arguments is unspecified).
  for (auto& run : stored->runs) {
    std::string key = run.id;
    merged_runs.put(std::move(key), std::move(run));
  }
  for (auto& run : scanned.runs) {
    std::string key = run.id;
    merged_runs.put(std::move(key), std::move(run));
  }
  KeyedList<JobStepRun> merged_steps;
  for (auto& step : stored->steps) {
    std::string key = step_run_key(step);
    merged_steps.put(std::move(key), std::move(step));
  }
  for (auto& step : scanned.steps) {
    std::string key = step_run_key(step);
    merged_steps.put(std::move(key), std::move(step));
  }
  return RunsIndexFile{merged_runs.take(), merged_steps.take()};
}

Task<RunsIndexFile> SystemStore::load_runs_index_best_effort() {
  RunsIndexFile scanned = co_await runs_index_from_disk();
  std::optional<RunsIndexFile> stored = co_await read_runs_index_for_load();
  loaded_runs_index_text_.clear();  // kept only for the load's own write
  co_return merge_scan_over_index(std::move(stored), std::move(scanned));
}

Task<void> SystemStore::load_runs_unlocked() {
  // The scan and the read of the index file are independent reads; they run side by side.
  ScannedTree scan;
  std::optional<std::string> index_text;
  platform::TaskGroup group;
  group.spawn([](std::string dir, ScannedTree* into) -> Task<void> {
    *into = co_await scan_runs_tree(std::move(dir), true);
  }(runs_dir(), &scan));
  group.spawn([](SystemStore* store, std::optional<std::string>* into) -> Task<void> {
    *into = co_await store->read_runs_index_text();
  }(this, &index_text));
  co_await group.wait();

  // The scanned records' texts for the kept state, made by the scan's slices beside each decoding.
  std::vector<std::string>& scanned_run_texts = scan.run_texts;
  std::vector<std::string>& scanned_step_texts = scan.step_texts;

  // Per key, its last place in the scan, made when needed. The run keys are unique when each run's id
  // names its own directory (as the names of one listing are unique); then none is needed for them.
  bool run_keys_unique = true;
  for (std::size_t i = 0; i < scan.run_keys.size() && run_keys_unique; ++i)
    run_keys_unique = scan.run_keys[i] == scan.dirs[scan.run_dirs[i]].raw;
  std::optional<LastScanned> last_run, last_step;
  auto last_of = [](std::optional<LastScanned>& last, const std::vector<std::string>& keys) {
    if (!last) last = last_scanned_of(keys);
    return &*last;
  };

  // The index file as the last load or save wrote it, with runs/ unchanged since, is the scan's own text:
  // it is kept for the load's write, and neither parsed nor merged.
  std::optional<boost::json::value> document;
  std::optional<RunsIndexFile> stored;
  bool index_is_scan = false;
  if (index_text) {
    index_is_scan =
        index_text_is_scan(*index_text, scan.run_keys, scanned_run_texts,
                           run_keys_unique ? nullptr : last_of(last_run, scan.run_keys), scan.step_keys,
                           scanned_step_texts, last_of(last_step, scan.step_keys));
    std::optional<RunsIndexFile> items;
    if (!index_is_scan)
      items = co_await platform::run_blocking([&] { return decode_index_items(*index_text, scan); });
    if (index_is_scan || items) {
      // Such a file parses (its skeleton is the store's own, each of its items parses and decodes).
      loaded_runs_index_text_ = std::move(*index_text);
      stored = std::move(items);
    } else {
      document = co_await parse_runs_index_text(std::move(*index_text));
    }
    index_text.reset();
  }

  // The index file's records: those that are, byte for byte, the scanned record of their key need no
  // decoding (the scan's record wins for such a key); every other one is decoded, and any failure makes the
  // whole file unusable.
  if (document) {
    KnownTexts known;
    known.runs.reserve(scan.run_keys.size());
    for (std::size_t i = 0; i < scan.run_keys.size(); ++i)
      known.runs[scan.run_keys[i]] = &scanned_run_texts[i];
    known.steps.reserve(scan.step_keys.size());
    for (std::size_t i = 0; i < scan.step_keys.size(); ++i)
      known.steps[scan.step_keys[i]] = &scanned_step_texts[i];
    stored = co_await decode_runs_index(*document, &known);
    document.reset();
  }

  // The index file's records, then the scan's: a later record of a key replaces the earlier in its place.
  // Each map place keeps the text of its record (empty: made below).
  RunsIndexFile& scanned = scan.records;
  runs.reserve((stored ? stored->runs.size() : 0) + scanned.runs.size());
  step_runs.reserve((stored ? stored->steps.size() : 0) + scanned.steps.size());
  std::vector<std::string> run_texts(runs.size()), step_texts(step_runs.size());
  auto put = [](auto& map, std::vector<std::string>& texts, const std::string& key, auto record,
                std::string text) {
    const std::size_t before = map.size();
    map.set(key, std::move(record));
    if (map.size() > before)
      texts.push_back(std::move(text));
    else
      texts[*map.position_of(key)] = std::move(text);
  };
  // A key's place is its first in the index file, else its first in the scan; its record the scan's last,
  // else the index file's last. The scanned records are found by key, so that each goes into its map once
  // (not the index file's record first, replaced by the scan's).
  auto merge = [&put](auto& map, std::vector<std::string>& texts, auto* stored_records, auto& scanned_records,
                      const std::vector<std::string>& scanned_keys, std::vector<std::string>& scanned_texts,
                      const LastScanned* last_scanned, auto key_of) {
    std::vector<char> placed(scanned_keys.size(), 0);  // by the index of a key's last scanned record
    if (stored_records)
      for (auto& record : *stored_records) {
        std::string key = key_of(record);
        if (auto it = last_scanned->find(key); it != last_scanned->end()) {
          std::size_t i = it->second;
          if (!placed[i]) {
            placed[i] = 1;
            put(map, texts, key, std::move(scanned_records[i]), std::move(scanned_texts[i]));
          }
        } else {
          put(map, texts, key, std::move(record), std::string());
        }
      }
    for (std::size_t i = 0; i < scanned_keys.size(); ++i) {
      if (stored_records && placed[last_scanned->find(scanned_keys[i])->second]) continue;
      put(map, texts, scanned_keys[i], std::move(scanned_records[i]), std::move(scanned_texts[i]));
    }
  };
  // The last places are looked up only to merge the index file's records.
  merge(runs, run_texts, stored ? &stored->runs : nullptr, scanned.runs, scan.run_keys, scanned_run_texts,
        stored ? last_of(last_run, scan.run_keys) : nullptr, [](const JobRun& run) { return run.id; });
  merge(step_runs, step_texts, stored ? &stored->steps : nullptr, scanned.steps, scan.step_keys,
        scanned_step_texts, stored ? last_of(last_step, scan.step_keys) : nullptr,
        [](const JobStepRun& step) { return step_run_key(step); });
  // Records only in the index file (or saved meanwhile) have no text yet; a compact JSON text is never empty.
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (run_texts[i].empty()) run_texts[i] = json_text(runs.entry_at(i).second);
  for (std::size_t i = 0; i < step_runs.size(); ++i)
    if (step_texts[i].empty()) step_texts[i] = json_text(step_runs.entry_at(i).second);

  // Every scanned key is in the maps now, so the state needs none of the moved-out records.
  runs_index_ = RunsIndexState::build(scan, false, runs, step_runs, &run_texts, &step_texts);
  // The state's text is then the file's: the maps hold exactly the scan's records at its first places.
  if (runs_index_ && index_is_scan) runs_index_->unchanged_since_load = true;
}

Task<void> SystemStore::write_index_after_load_unlocked() {
  if (runs_partial_) co_return;
  std::string loaded;
  loaded.swap(loaded_runs_index_text_);
  if (!runs_index_ || !runs_index_->covers(runs, step_runs)) {
    co_await refresh_runs_index_unlocked(true);
    co_return;
  }
  // A state unchanged since the load found the file to be its text needs no text made to compare.
  const bool same = !loaded.empty() && runs_index_->unchanged_since_load;
  std::string text = same ? std::string() : runs_index_->text();
  if (same || (!loaded.empty() && text == loaded)) {
    // The file holds these bytes already (the store lock kept other writers out since it was read).
    runs_index_pending_ = false;
    runs_index_written_ms_ = steady_now_ms();
    co_return;
  }
  co_await write_runs_index_text(std::move(text));
}

Task<void> SystemStore::write_loaded_runs_index_unlocked() {
  if (runs_partial_) co_return;
  std::vector<const JobRun*> run_refs;
  run_refs.reserve(runs.size());
  for (const auto& [key, run] : runs) run_refs.push_back(&run);
  std::vector<const JobStepRun*> step_refs;
  step_refs.reserve(step_runs.size());
  for (const auto& [key, step] : step_runs) step_refs.push_back(&step);
  co_await write_runs_index_text(index_text(run_refs, step_refs));
}

Task<void> SystemStore::load_listed_runs_unlocked(std::vector<std::string> run_ids) {
  // One trip to the worker pool: the listing of runs/ (names only, no file of another run is opened), then
  // each wanted run's directory as the scan reads it, and the parents the runs read name, on up.
  std::string dir = runs_dir();
  ScannedTree read;
  std::vector<std::string> listed;
  co_await platform::run_blocking([&] {
    std::vector<RunDir> dirs = run_directories(dir);
    listed.reserve(dirs.size());
    for (RunDir& entry : dirs) listed.push_back(std::move(entry.raw));
    std::sort(listed.begin(), listed.end());
    auto present = [&listed](const std::string& id) {
      return std::binary_search(listed.begin(), listed.end(), id);
    };
    std::vector<std::string> wanted;
    for (std::string& id : run_ids)
      if (present(id)) wanted.push_back(std::move(id));
    std::unordered_set<std::string> seen;
    Fd runs_fd(trelmont::fsx::open_directory(dir));
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (!seen.insert(wanted[i]).second) continue;
      std::size_t first_run = read.records.runs.size();
      read.dirs.push_back(run_dir_named(wanted[i]));
      scan_run_directory(runs_fd.fd, dir, wanted[i], read.dirs.size() - 1, read);
      for (std::size_t r = first_run; r < read.records.runs.size(); ++r) {
        const auto& parent = read.records.runs[r].parent_run_id;
        if (parent && present(*parent) && !seen.contains(*parent)) wanted.push_back(*parent);
      }
    }
  });
  listed_run_dirs_ = std::move(listed);
  for (std::size_t i = 0; i < read.records.runs.size(); ++i)
    runs.set(read.run_keys[i], std::move(read.records.runs[i]));
  for (std::size_t i = 0; i < read.records.steps.size(); ++i)
    step_runs.set(read.step_keys[i], std::move(read.records.steps[i]));
}

}  // namespace job
