// The entity files of the job store: their load, and their saves reconciled with what other processes
// saved into the same store since this process last read or wrote each file (job/store.hpp).
//
// A save costs one call on the worker pool while nobody else wrote the file: the stamp is checked and the
// map's text written in that call. When the stamp differs, the file is read again, the map is merged with
// it against the text this process last saw, and the merge is written in a second call.

#include <array>
#include <chrono>
#include <functional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "job/store/io.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/lock.hpp"

namespace job {

using platform::Task;

namespace detail {

// What this process last read or wrote of each entity file (none: it never did, so every record of the
// map counts as its own change).
struct SeenEntityFiles {
  struct File {
    store_io::FileStamp stamp;
    std::string text;
  };
  std::unordered_map<std::string, File> files;
};

}  // namespace detail

namespace {

using Texts = std::vector<std::pair<std::string, std::string>>;  // key and compact JSON, in map order

// One list member of an entity file and the map it mirrors.
template <class Record>
struct Section {
  std::string_view name;
  OrderedMap<Record>* map;
  const std::string* changed_key;  // the record a single save stored, or null
};

template <class Record>
std::string record_text(const Record& record) {
  return platform::json::write(record.to_json());
}

template <class Record>
Texts texts_of(const OrderedMap<Record>& map) {
  Texts out;
  out.reserve(map.size());
  for (const auto& [key, record] : map) out.emplace_back(key, record_text(record));
  return out;
}

// The compact text of the wrapper object: the same bytes as writing the file record's to_json().
std::string file_text(const std::vector<std::string_view>& names, const std::vector<Texts>& sections) {
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += names[i];
    out += "\":[";
    bool first = true;
    for (const auto& [key, text] : sections[i]) {
      if (!first) out += ',';
      first = false;
      out += text;
    }
    out += ']';
  }
  out += '}';
  return out;
}

// The lists of each file record, in section order.
template <class T, class Tag>
std::tuple<std::vector<T>> record_lists(ListFile<T, Tag>& file) {
  return {std::move(file.items)};
}
std::tuple<std::vector<JobDefinition>, std::vector<WorkflowDefinition>> record_lists(
    DefinitionsIndexFile& file) {
  return {std::move(file.definitions), std::move(file.workflows)};
}

// Parses and decodes an entity file's text; failures raise the load's failure text.
template <class File>
File decode_entity_text(const std::string& text, const std::string& message) {
  boost::json::value v = detail::parse_store_text(text, message);
  try {
    return File::from_json(v, JsonPath{});
  } catch (const platform::json::DecodeError& e) {
    detail::raise_load_failure(message, e.decode_text());
  }
}

// Blocking: the file's records and its stamp; nothing (and the missing stamp) when it does not exist.
template <class File>
std::optional<File> read_entity_file_blocking(const std::string& path, const std::string& message,
                                              store_io::FileStamp& stamp, std::string& text) {
  stamp = store_io::stamp_blocking(path);
  if (!stamp.exists) return std::nullopt;
  text = store_io::read_stamped_text_blocking(path, stamp);
  return decode_entity_text<File>(text, message);
}

// The map becomes the file's records (`theirs`, in file order) with this process's changes since `base` (the
// records as it last saw them) applied: a record of the map that differs from its base form, or is the
// saved one, wins; a record of the base missing from the map leaves; a record of the map that the file
// lost stays lost unless the map changed it; records new to the map follow in map order.
template <class Record>
void merge_section(const Section<Record>& section, std::vector<Record> theirs,
                   const std::unordered_map<std::string, std::string>& base) {
  OrderedMap<Record>& mine = *section.map;
  auto changed_here = [&](const std::string& key, const Record& record) {
    if (section.changed_key && *section.changed_key == key) return true;
    auto seen = base.find(key);
    return seen == base.end() || seen->second != record_text(record);
  };
  OrderedMap<Record> merged;
  std::unordered_set<std::string> in_file;
  for (Record& record : theirs) {
    std::string key = store_key(record);
    in_file.insert(key);
    if (const Record* own = mine.find(key)) {
      merged.set(key, changed_here(key, *own) ? *own : std::move(record));
    } else if (!base.contains(key)) {
      merged.set(key, std::move(record));  // another process added it
    }
  }
  for (const auto& [key, record] : mine) {
    if (in_file.contains(key)) continue;
    if (base.contains(key) && !changed_here(key, record)) continue;  // another process removed it
    merged.set(key, record);
  }
  clear_map(mine);
  mine.reserve(merged.size());
  for (const auto& [key, record] : merged) mine.set(key, record);
}

// The records of a remembered file text, keyed, as compact JSON (the base of a merge).
template <class Record>
std::unordered_map<std::string, std::string> base_of(const std::vector<Record>& records) {
  std::unordered_map<std::string, std::string> out;
  out.reserve(records.size());
  for (const Record& record : records) out.insert_or_assign(store_key(record), record_text(record));
  return out;
}

// Merges `theirs` (a file's records as found) into each section, against the records of `base_text` (this
// process's remembered text of the file; none when null or empty) as the base of each merge.
template <class File, class... Records>
void merge_sections(std::tuple<std::vector<Records>...> theirs, const std::string* base_text,
                    const std::string& message, const Section<Records>&... sections) {
  std::tuple<std::vector<Records>...> base;
  if (base_text && !base_text->empty()) {
    File seen = decode_entity_text<File>(*base_text, message);
    base = record_lists(seen);
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (merge_section(std::get<I>(std::tie(sections...)), std::move(std::get<I>(theirs)),
                   base_of(std::get<I>(base))),
     ...);
  }(std::index_sequence_for<Records...>{});
}

struct Attempt {
  bool written = false;
  store_io::FileStamp stamp;  // after the write, or as found
  std::string found_text;     // the file's text when it was not written
};

// How an entity file's rewrite reaches the disk: synced, or as a record (flushed by the durability barrier).
enum class Durability : std::uint8_t { synced, record };

void write_entity_text_blocking(const std::string& path, const std::string& text, Durability durability) {
  if (durability == Durability::record)
    trelmont::fsx::write_record_blocking(path, text, 0644);
  else
    trelmont::fsx::write_atomic_blocking(path, text, 0644);
}

// Saves one entity file from its sections' maps (job/store.hpp). `seen` is this process's memory of the
// file; the caller holds the store lock and awaits the call at once. When `present` says, after a
// suspension, that the store is gone, the save ends without touching it again.
template <class File, class... Records>
Task<void> save_entity_file(detail::SeenEntityFiles* seen_files, std::string path, std::string message,
                            Durability durability, std::function<bool()> present,
                            Section<Records>... sections) {
  auto remembered = seen_files->files.find(path);
  const bool known = remembered != seen_files->files.end();
  const store_io::FileStamp expected = known ? remembered->second.stamp : store_io::FileStamp{};
  const std::vector<std::string_view> names{sections.name...};

  std::string text = file_text(names, {texts_of(*sections.map)...});
  Attempt attempt = co_await platform::run_blocking([&] {
    Attempt a;
    a.stamp = store_io::stamp_blocking(path);
    if (known && a.stamp == expected) {
      write_entity_text_blocking(path, text, durability);
      a.written = true;
      a.stamp = store_io::stamp_blocking(path);
    } else if (a.stamp.exists) {
      a.found_text = store_io::read_stamped_text_blocking(path, a.stamp);
    }
    return a;
  });
  if (present && !present()) co_return;

  if (!attempt.written) {
    // Another process wrote the file (or this one never read it): merge, then write the merge.
    std::tuple<std::vector<Records>...> theirs;
    if (attempt.stamp.exists) {
      File file = decode_entity_text<File>(attempt.found_text, message);
      theirs = record_lists(file);
    }
    merge_sections<File>(std::move(theirs), known ? &remembered->second.text : nullptr, message, sections...);
    text = file_text(names, {texts_of(*sections.map)...});
    attempt.stamp = co_await platform::run_blocking([&] {
      write_entity_text_blocking(path, text, durability);
      return store_io::stamp_blocking(path);
    });
    if (present && !present()) co_return;
  }
  seen_files->files[path] = detail::SeenEntityFiles::File{attempt.stamp, std::move(text)};
}

// Takes in an entity file that another process changed since `seen_files` last recorded it: its records,
// with this process's changes since then kept as the reconciled saves keep them (merge_section); the file
// itself is not written. The caller holds the store lock and awaits the call at once. True when the file
// had changed (and its stamp and text are now the remembered ones).
template <class File, class... Records>
Task<bool> take_in_entity_file(detail::SeenEntityFiles* seen_files, std::string path,
                               Section<Records>... sections) {
  auto remembered = seen_files->files.find(path);
  const bool known = remembered != seen_files->files.end();
  const store_io::FileStamp expected = known ? remembered->second.stamp : store_io::FileStamp{};
  Attempt found = co_await platform::run_blocking([&] {
    Attempt a;
    a.stamp = store_io::stamp_blocking(path);
    if (a.stamp.exists && !(known && a.stamp == expected))
      a.found_text = store_io::read_stamped_text_blocking(path, a.stamp);
    return a;
  });
  // Unchanged, or removed (a store file is never removed by the system; the next save writes it again).
  if (!found.stamp.exists || (known && found.stamp == expected)) co_return false;
  const std::string message = "Failed to take in " + path;
  File file = decode_entity_text<File>(found.found_text, message);
  merge_sections<File>(record_lists(file), known ? &remembered->second.text : nullptr, message, sections...);
  seen_files->files[path] = detail::SeenEntityFiles::File{found.stamp, std::move(found.found_text)};
  co_return true;
}

}  // namespace

// The coroutines below take references only from callers that await them in the calling statement, and
// their lambdas are awaited by with_store_lock, which owns them while they run.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

detail::SeenEntityFiles& SystemStore::seen_files() {
  if (!seen_files_) seen_files_ = std::make_shared<detail::SeenEntityFiles>();
  return *seen_files_;
}

// ---- saves ----

template <class File, class Record>
Task<void> SystemStore::rewrite_list_file_unlocked(std::string path, OrderedMap<Record>& map,
                                                   const std::string* changed_key) {
  check_writable(path);
  std::string message = "Failed to reconcile " + path;
  co_await save_entity_file<File, Record>(&seen_files(), std::move(path), std::move(message),
                                          Durability::synced, nullptr,
                                          Section<Record>{File::key, &map, changed_key});
}

template <class File, class Record>
Task<void> SystemStore::save_into_list_file(std::string path, OrderedMap<Record>& map, Record record) {
  std::string key = store_key(record);
  map.set(key, std::move(record));
  co_await with_store_lock(
      [&]() -> Task<void> { co_await rewrite_list_file_unlocked<File>(path, map, &key); });
}

Task<void> SystemStore::save_definitions_unlocked(const std::string* definition_key,
                                                  const std::string* workflow_key) {
  check_writable(definitions_file());
  co_await save_entity_file<DefinitionsIndexFile, JobDefinition, WorkflowDefinition>(
      &seen_files(), definitions_file(), "Failed to reconcile " + definitions_file(), Durability::synced,
      nullptr, Section<JobDefinition>{"definitions", &definitions, definition_key},
      Section<WorkflowDefinition>{"workflows", &workflows, workflow_key});
}

Task<void> SystemStore::save_job_proposal(JobProposal proposal) {
  co_await save_into_list_file<JobProposalsFile>(job_proposals_file(), job_proposals, std::move(proposal));
}
Task<JobProposal> SystemStore::save_new_job_proposal(JobProposal proposal) {
  co_await with_store_lock([&]() -> Task<void> {
    check_writable(job_proposals_file());
    co_await take_in_entity_file<JobProposalsFile, JobProposal>(
        &seen_files(), job_proposals_file(),
        Section<JobProposal>{JobProposalsFile::key, &job_proposals, nullptr});
    // The rule of the run ids: count on until the id is free.
    if (job_proposals.contains(proposal.id)) {
      const std::string base = proposal.id;
      for (std::size_t i = 1;; ++i) {
        std::string candidate = base + "-" + std::to_string(i);
        if (!job_proposals.contains(candidate)) {
          proposal.id = std::move(candidate);
          break;
        }
      }
    }
    std::string key = proposal.id;
    job_proposals.set(key, proposal);
    co_await rewrite_list_file_unlocked<JobProposalsFile>(job_proposals_file(), job_proposals, &key);
  });
  co_return proposal;
}

Task<void> SystemStore::save_notification_preference(JobNotificationPreference preference) {
  co_await save_into_list_file<NotificationPreferencesFile>(notification_preferences_file(),
                                                            notification_preferences, std::move(preference));
}
Task<void> SystemStore::save_chat_binding(ChatBinding binding) {
  co_await save_into_list_file<ChatBindingsFile>(chat_bindings_file(), chat_bindings, std::move(binding));
}
Task<void> SystemStore::save_memory(MemoryRecord memory) {
  co_await save_into_list_file<MemoriesFile>(memories_file(), memories, std::move(memory));
}
// ---- controller saves, coalesced (job/store.hpp) ----

namespace {

enum ControllerFileBit : unsigned {
  kStatesBit = 1U << 0U,
  kIterationsBit = 1U << 1U,
  kLineageBit = 1U << 2U,
  kDecisionsBit = 1U << 3U,
};

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The scheduled controller writes of every store: never cancelled (a store may go while one sleeps; it
// then finds no store and ends), so the group lives as long as the process.
platform::TaskGroup& held_back_controller_writes() {
  static auto* group = new platform::TaskGroup;  // NOLINT(cppcoreguidelines-owning-memory): lives to the end
  return *group;
}

// Blocking, for the store's end: the same reconciliation as save_entity_file, in one call, without the lock,
// synced.
template <class File, class Record>
void save_entity_file_blocking(detail::SeenEntityFiles& seen_files, const std::string& path,
                               OrderedMap<Record>& map) {
  const std::string message = "Failed to reconcile " + path;
  const std::vector<std::string_view> names{File::key};
  auto remembered = seen_files.files.find(path);
  const bool known = remembered != seen_files.files.end();
  store_io::FileStamp stamp = store_io::stamp_blocking(path);
  if (!known || !(stamp == remembered->second.stamp)) {
    std::vector<Record> theirs;
    if (stamp.exists) {
      File file = decode_entity_text<File>(store_io::read_stamped_text_blocking(path, stamp), message);
      theirs = std::move(file.items);
    }
    merge_sections<File>(std::tuple<std::vector<Record>>{std::move(theirs)},
                         known ? &remembered->second.text : nullptr, message,
                         Section<Record>{File::key, &map, nullptr});
  }
  std::string text = file_text(names, {texts_of(map)});
  trelmont::fsx::write_atomic_blocking(path, text, 0644);  // the last write: no barrier follows it
  seen_files.files[path] = detail::SeenEntityFiles::File{store_io::stamp_blocking(path), std::move(text)};
}

}  // namespace

struct SystemStore::HeldBackControllerFiles {
  SystemStore* store;  // none once the store is gone
  bool scheduled = false;
};

template <class Record>
Task<void> SystemStore::save_controller_record(std::string path, OrderedMap<Record>& map, Record record,
                                               unsigned file_bit) {
  std::string key = store_key(record);
  map.set(std::move(key), std::move(record));
  check_writable(path);
  controller_pending_ |= file_bit;
  controller_saved_in_rewrite_ |= file_bit;
  const std::int64_t since_ms = steady_ms() - controller_written_ms_;
  if (controller_written_ms_ != 0 && since_ms < kControllerFilesIntervalMs) {
    if (!held_back_controller_)
      held_back_controller_ = std::make_shared<HeldBackControllerFiles>(HeldBackControllerFiles{this});
    if (!held_back_controller_->scheduled) {
      held_back_controller_->scheduled = true;
      held_back_controller_writes().spawn_ignoring_failure(
          write_held_back_controller_files(held_back_controller_, kControllerFilesIntervalMs - since_ms));
    }
    co_return;
  }
  co_await with_store_lock(
      [this]() -> Task<void> { co_await write_pending_controller_files_unlocked(nullptr); });
}

Task<void> SystemStore::write_pending_controller_files_unlocked(std::function<bool()> present) {
  // Refused files never become pending (their saves raise), and a pending file stays pending until written.
  controller_written_ms_ = steady_ms();
  auto one = [&]<class File, class Record>(unsigned bit, std::string path,
                                           OrderedMap<Record>& map) -> Task<bool> {
    if (!(controller_pending_ & bit)) co_return true;
    // The rewrite takes its text from the map before its first suspension; a save made after that (while
    // the file is written, or while this task waits) may be missing from the file, so the file stays
    // pending for the next rewrite.
    controller_saved_in_rewrite_ &= ~bit;
    if (on_controller_rewrite) on_controller_rewrite();
    co_await save_entity_file<File, Record>(&seen_files(), path, "Failed to reconcile " + path,
                                            Durability::record, present,
                                            Section<Record>{File::key, &map, nullptr});
    if (present && !present()) co_return false;
    if (!(controller_saved_in_rewrite_ & bit)) controller_pending_ &= ~bit;
    co_return true;
  };
  if (!co_await one.template operator()<ControllerStateFile>(kStatesBit, controller_states_file(),
                                                             controller_states))
    co_return;
  if (!co_await one.template operator()<ControllerIterationsFile>(
          kIterationsBit, controller_iterations_file(), controller_iterations))
    co_return;
  if (!co_await one.template operator()<ControllerLineageFile>(kLineageBit, controller_lineage_file(),
                                                               controller_lineage_edges))
    co_return;
  co_await one.template operator()<ControllerDecisionsFile>(kDecisionsBit, controller_decisions_file(),
                                                            controller_decisions);
}

// Touches the store only between suspensions, after checking that it is still there.
Task<void> SystemStore::write_held_back_controller_files(std::shared_ptr<HeldBackControllerFiles> held,
                                                         std::int64_t delay_ms) {
  for (;;) {
    co_await platform::sleep_ms(delay_ms);
    if (!held->store || !held->store->controller_pending_) break;
    auto present = [held] { return held->store != nullptr; };
    try {
      std::string lock_path = held->store->store_lock_file();
      auto lock = co_await trelmont::fsx::LockedFile::acquire(lock_path, {.wait_ms = 0, .mode = 0644});
      if (!held->store) break;
      co_await held->store->write_pending_controller_files_unlocked(present);
      // Also when the store went during the write: what reached the disk still goes to the device.
      trelmont::fsx::request_durability_barrier();
      if (!held->store) break;
      delay_ms = kControllerFilesIntervalMs;  // saves made during the write are pending again
    } catch (const trelmont::fsx::LockBusy&) {
      // Another process holds the lock: try again after the interval.
      delay_ms = kControllerFilesIntervalMs;
    } catch (const std::exception&) {
      break;  // the files stay pending; the next save past the interval, flush() or the run's end raises
    }
  }
  if (held->store) held->scheduled = false;
}

Task<void> SystemStore::flush_controller_files() {
  if (!controller_pending_) co_return;
  co_await with_store_lock([this]() -> Task<void> {
    if (controller_pending_) co_await write_pending_controller_files_unlocked(nullptr);
  });
  trelmont::fsx::request_durability_barrier();
}

void SystemStore::write_pending_controller_files_at_end() noexcept {
  if (held_back_controller_) held_back_controller_->store = nullptr;
  if (!controller_pending_) return;
  auto one = [&]<class File, class Record>(unsigned bit, const std::string& path, OrderedMap<Record>& map) {
    if (!(controller_pending_ & bit)) return;
    try {
      save_entity_file_blocking<File>(seen_files(), path, map);
      controller_pending_ &= ~bit;
    } catch (const std::exception&) {
      controller_pending_ |= bit;  // nobody is left to tell; the file keeps what it had
    }
  };
  one.template operator()<ControllerStateFile>(kStatesBit, controller_states_file(), controller_states);
  one.template operator()<ControllerIterationsFile>(kIterationsBit, controller_iterations_file(),
                                                    controller_iterations);
  one.template operator()<ControllerLineageFile>(kLineageBit, controller_lineage_file(),
                                                 controller_lineage_edges);
  one.template operator()<ControllerDecisionsFile>(kDecisionsBit, controller_decisions_file(),
                                                   controller_decisions);
}

Task<void> SystemStore::save_controller_state(JobControllerState state) {
  co_await save_controller_record(controller_states_file(), controller_states, std::move(state), kStatesBit);
}
Task<void> SystemStore::save_controller_iteration(JobControllerIteration iteration) {
  co_await save_controller_record(controller_iterations_file(), controller_iterations, std::move(iteration),
                                  kIterationsBit);
}
Task<void> SystemStore::save_controller_lineage_edge(JobControllerLineageEdge edge) {
  co_await save_controller_record(controller_lineage_file(), controller_lineage_edges, std::move(edge),
                                  kLineageBit);
}
Task<void> SystemStore::save_controller_decision(JobControllerDecision decision) {
  co_await save_controller_record(controller_decisions_file(), controller_decisions, std::move(decision),
                                  kDecisionsBit);
}

Task<void> SystemStore::save_job_proposals() {
  co_await with_store_lock([this]() -> Task<void> {
    co_await rewrite_list_file_unlocked<JobProposalsFile>(job_proposals_file(), job_proposals);
  });
}
Task<void> SystemStore::save_notification_preferences() {
  co_await with_store_lock([this]() -> Task<void> {
    co_await rewrite_list_file_unlocked<NotificationPreferencesFile>(notification_preferences_file(),
                                                                     notification_preferences);
  });
}
Task<void> SystemStore::save_chat_bindings() {
  co_await with_store_lock([this]() -> Task<void> {
    co_await rewrite_list_file_unlocked<ChatBindingsFile>(chat_bindings_file(), chat_bindings);
  });
}
Task<void> SystemStore::save_memories() {
  co_await with_store_lock([this]() -> Task<void> {
    co_await rewrite_list_file_unlocked<MemoriesFile>(memories_file(), memories);
  });
}

// ---- loading ----

template <class File, class Record>
Task<void> SystemStore::load_list_file(LoadState& state, std::string path, std::string message,
                                       OrderedMap<Record>& map) {
  try {
    store_io::FileStamp stamp;
    std::string text;
    std::optional<File> file = co_await platform::run_blocking(
        [&] { return read_entity_file_blocking<File>(path, message, stamp, text); });
    if (file)
      for (auto& item : file->items) {
        std::string key = store_key(item);
        map.set(std::move(key), std::move(item));
      }
    refused_files_.erase(path);
    seen_files().files[path] = detail::SeenEntityFiles::File{stamp, std::move(text)};
  } catch (const std::exception& e) {
    clear_map(map);
    refused_files_[path] = platform::error_text(e);
    seen_files().files.erase(path);
    // Any failure, a cancel too, refuses the file; the load raises the first one at its end.
    if (!state.first_failure) state.first_failure = std::current_exception();
  }
}

Task<void> SystemStore::load_definitions_unlocked(LoadState& state) {
  std::string path = definitions_file();
  try {
    store_io::FileStamp stamp;
    std::string text;
    std::optional<DefinitionsIndexFile> file = co_await platform::run_blocking([&] {
      return read_entity_file_blocking<DefinitionsIndexFile>(path, "Failed to load job definitions", stamp,
                                                             text);
    });
    if (file) {
      for (auto& d : file->definitions) {
        std::string key = d.id;
        definitions.set(std::move(key), std::move(d));
      }
      for (auto& w : file->workflows) {
        std::string key = w.id;
        workflows.set(std::move(key), std::move(w));
      }
    }
    refused_files_.erase(path);
    seen_files().files[path] = detail::SeenEntityFiles::File{stamp, std::move(text)};
  } catch (const std::exception& e) {
    clear_map(definitions);
    clear_map(workflows);
    refused_files_[path] = platform::error_text(e);
    seen_files().files.erase(path);
    // Any failure, a cancel too, refuses the file; the load raises the first one at its end.
    if (!state.first_failure) state.first_failure = std::current_exception();
  }
}

Task<void> SystemStore::load_entity_files_unlocked(LoadState& state) {
  co_await load_list_file<ArtifactsIndexFile>(state, artifacts_index_file(),
                                              "Failed to load job artifacts index", artifacts);
  co_await load_list_file<MemoriesFile>(state, memories_file(), "Failed to load job memories", memories);
  co_await load_list_file<ChatBindingsFile>(state, chat_bindings_file(), "Failed to load job chat bindings",
                                            chat_bindings);
  co_await load_list_file<NotificationPreferencesFile>(state, notification_preferences_file(),
                                                       "Failed to load notification preferences",
                                                       notification_preferences);
  co_await load_list_file<JobProposalsFile>(state, job_proposals_file(), "Failed to load job proposals",
                                            job_proposals);
  co_await load_list_file<ControllerStateFile>(state, controller_states_file(),
                                               "Failed to load controller states", controller_states);
  co_await load_list_file<ControllerIterationsFile>(
      state, controller_iterations_file(), "Failed to load controller iterations", controller_iterations);
  co_await load_list_file<ControllerLineageFile>(
      state, controller_lineage_file(), "Failed to load controller lineage", controller_lineage_edges);
  co_await load_list_file<ControllerDecisionsFile>(
      state, controller_decisions_file(), "Failed to load controller decisions", controller_decisions);
}

Task<bool> SystemStore::take_in_entity_files_unlocked() {
  bool changed = false;
  auto one = [&]<class File, class Record>(std::string path, OrderedMap<Record>& map) -> Task<void> {
    if (refused_files_.contains(path)) co_return;  // a file that failed its load is not merged into
    if (co_await take_in_entity_file<File, Record>(&seen_files(), path,
                                                   Section<Record>{File::key, &map, nullptr}))
      changed = true;
  };
  if (!refused_files_.contains(definitions_file()) &&
      co_await take_in_entity_file<DefinitionsIndexFile, JobDefinition, WorkflowDefinition>(
          &seen_files(), definitions_file(), Section<JobDefinition>{"definitions", &definitions, nullptr},
          Section<WorkflowDefinition>{"workflows", &workflows, nullptr}))
    changed = true;
  co_await one.template operator()<JobProposalsFile>(job_proposals_file(), job_proposals);
  co_await one.template operator()<NotificationPreferencesFile>(notification_preferences_file(),
                                                                notification_preferences);
  co_await one.template operator()<ChatBindingsFile>(chat_bindings_file(), chat_bindings);
  co_await one.template operator()<MemoriesFile>(memories_file(), memories);
  co_return changed;
}

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
