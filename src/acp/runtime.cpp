/*
 * Reads agent targets from settings files, keeps sessions and runs in ordered maps and mirrors
 * those two maps in a JSON state file. Free functions do the file and JSON work, and AcpRuntime
 * builds on them. Loading fills the maps; a changing method then updates a map, marks the id in a
 * pending set and awaits persist_sessions, which takes the sidecar lock, merges with the file and
 * writes the result. Runtimes live on one event loop thread, so what must stay consistent is the
 * work done between two suspensions. File failures are mostly swallowed, while a cancellation is
 * rethrown.
 */
#include "acp/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace acp {

namespace json = boost::json;
using platform::Task;

namespace {

constexpr std::string_view kProduct = "tarnwick";

// File failures here are quiet, a cancel of the calling task is not.
void pass_cancellation() {
  // The bare throw rethrows the exception being handled, so this may be called only from inside a
  // catch block.
  if (platform::is_cancellation(std::current_exception())) throw;
}

// The file sits under the suite root derived from `dir`, not directly in `dir`.
std::string product_file(const std::string& dir, std::string_view name) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(dir), kProduct,
                                             name);
}

// A failed check counts as "not there", so callers take their no-file path instead of handling an
// error.
Task<bool> exists_quietly(std::string path) {
  try {
    co_return co_await trelmont::fsx::exists(std::move(path));
  } catch (const std::exception&) {
    pass_cancellation();
    co_return false;
  }
}

// Takes the list by value, so sorting leaves the registry's own order alone. The sort is not
// stable: records with equal update times may come out in either order.
template <class V>
std::vector<V> sorted_by_update(std::vector<V> list, std::int64_t now_ms) {
  // The stamps are 32-bit and wrap, so they are compared relative to `now_ms` and not as plain
  // numbers.
  std::sort(list.begin(), list.end(), [now_ms](const V& a, const V& b) {
    return job::newer_job_time(a.updated_at, b.updated_at, now_ms);
  });
  return list;
}

// The records of `records` whose `member` is `value`, newest update first.
template <class V>
std::vector<V> matching_by_update(const job::OrderedMap<V>& records, std::string V::* member,
                                  std::string_view value, std::int64_t now_ms) {
  std::vector<V> list;
  for (const auto& [id, r] : records)
    if (r.*member == value) list.push_back(r);
  return sorted_by_update(std::move(list), now_ms);
}

// Moves an undecodable state file aside so that no save replaces it unseen.
void move_aside(const std::string& path, const std::string& reason) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The millisecond suffix keeps an earlier set-aside file from being overwritten by a later one.
  std::string aside = path + ".corrupt-" + std::to_string(ms);
  std::error_code ec;
  // The error_code overload does not throw on a failed rename, so loading goes on and the failure
  // ends up in the warning.
  std::filesystem::rename(path, aside, ec);
  if (ec)
    platform::terminal::say(stderr, "warning: ACP state file " + path + " cannot be decoded (" + reason +
                                        ") and could not be moved aside: " + ec.message());
  else
    platform::terminal::say(
        stderr, "warning: ACP state file " + path + " cannot be decoded (" + reason + "); moved to " + aside);
}

// Reads and decodes the state file; the caller holds the sidecar lock.
Task<std::optional<PersistedAcpState>> read_state_locked(const std::string& path) {
  if (!co_await exists_quietly(path)) co_return std::nullopt;
  std::string reason;
  try {
    std::string text = trelmont::fsx::as_text(
        co_await trelmont::fsx::read_product_file(path, trelmont::fsx::bounds::kJobFileBytes));
    co_return PersistedAcpState::from_json(platform::json::parse(text));
  } catch (const trelmont::fsx::RefusedEntry& e) {
    // Another user's, or one others may write: said and not used, and left where it is (no fault of its
    // contents to keep aside).
    platform::terminal::say(stderr, "warning: ACP state file " + e.lines().front() + "; it is not used");
    co_return std::nullopt;
  } catch (const platform::json::DecodeError& e) {
    // The handlers only record the reason; the move happens once, after them. RefusedEntry has to
    // be caught ahead of the general handlers, or a refused file would be moved as if its contents
    // were bad.
    reason = e.decode_text();
  } catch (const platform::Error& e) {
    pass_cancellation();
    reason = e.text();
  } catch (const std::exception& e) {
    pass_cancellation();
    reason = e.what();
  }
  move_aside(path, reason);
  co_return std::nullopt;
}

// The lock is on the sidecar and not on the state file itself, because each save replaces the
// state file by rename and a lock on the old file would not cover the new one.
Task<trelmont::fsx::LockedFile> lock_state(const std::string& home) {
  trelmont::fsx::LockOptions options;
  options.wait_ms = -1;
  co_return co_await trelmont::fsx::LockedFile::acquire(acp_state_lock_path(home), options);
}

}  // namespace

// ---- configuration ----

std::vector<std::string> config_paths(const std::string& home, const std::string& cwd) {
  // Order matters: load_acp_config lets a later path win. The test for a separate `cwd` compares
  // text, so two spellings of one folder list its file twice.
  std::vector<std::string> out{product_file(home, "tarnwick.json")};
  if (cwd != home) out.push_back(product_file(cwd, "tarnwick.json"));
  return out;
}

Task<std::optional<json::value>> load_acp_config(std::string home, std::string cwd) {
  std::optional<json::value> loaded;
  for (const auto& path : config_paths(home, cwd)) {
    // A missing, unreadable or malformed file is skipped and leaves `loaded` as it was. With a
    // valid home file and a broken one in `cwd`, the home settings stand.
    if (!co_await exists_quietly(path)) continue;
    std::optional<std::string> text;
    try {
      text = platform::utf::decode_strict(
          co_await trelmont::fsx::read_product_file(path, trelmont::fsx::bounds::kSettingsFileBytes));
    } catch (const std::exception&) {
      pass_cancellation();
      continue;
    }
    try {
      // Assignment replaces the whole earlier value, so targets of the two files are not combined.
      // If parsing throws, nothing is assigned.
      loaded = platform::json::parse_settings(*text);
    } catch (const std::exception&) {
      pass_cancellation();
      continue;
    }
  }
  co_return loaded;
}

// A missing level, or one that is not an object, gives an empty map, so a malformed section reads
// like an absent one.
json::object acp_targets_map(const json::value& config) {
  if (!config.is_object()) return {};
  const json::value* acp = config.as_object().if_contains("acp");
  if (!acp || !acp->is_object()) return {};
  const json::value* targets = acp->as_object().if_contains("targets");
  if (!targets || !targets->is_object()) return {};
  return targets->as_object();
}

// Blank text counts as absent: " codex " gives "codex", while "   " gives none. That lets callers
// apply a default with value_or.
std::optional<std::string> json_string(const json::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const json::value* s = v.as_object().if_contains(key);
  if (!s || !s->is_string()) return std::nullopt;
  std::string trimmed = trim_text(std::string_view(s->as_string()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Elements that are not strings, or are blank after trimming, are dropped and the rest keep their
// order: ["exec", " ", 5, " --json "] gives ["exec", "--json"].
std::vector<std::string> json_array_strings(const json::value& v, std::string_view key) {
  std::vector<std::string> out;
  if (!v.is_object()) return out;
  const json::value* a = v.as_object().if_contains(key);
  if (!a || !a->is_array()) return out;
  for (const auto& element : a->as_array()) {
    if (!element.is_string()) continue;
    std::string trimmed = trim_text(std::string_view(element.as_string()));
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

// An explicit label wins. The fallback needs the backend spelled out as "codex", in that case:
// settings of {} get no label even though target_from_settings fills in the same backend.
std::optional<std::string> target_label(const std::string& id, const json::value& settings) {
  if (auto label = json_string(settings, "label")) return label;
  if (json_string(settings, "backend") == "codex") return "Codex " + id;
  return std::nullopt;
}

// Decided from the settings text alone; nothing is started or probed. Like the label, it looks at
// the written backend, so a defaulted one stays "configured".
std::string target_status(const json::value& settings) {
  return json_string(settings, "backend") == "codex" ? "ready" : "configured";
}

AcpTarget target_from_settings(const std::string& id, const json::value& settings) {
  AcpTarget t;
  t.id = id;
  t.backend = json_string(settings, "backend").value_or("codex");
  t.label = target_label(id, settings);
  t.cwd = json_string(settings, "cwd");
  t.workspace = json_string(settings, "workspace");
  t.command = json_string(settings, "command");
  t.args = json_array_strings(settings, "args");
  t.model = json_string(settings, "model");
  t.status = target_status(settings);
  // The settings are kept whole and untrimmed, including keys not read above and values that were
  // ignored.
  t.metadata = settings;
  return t;
}

job::OrderedMap<AcpTarget> load_targets_from_config(const json::value& config) {
  job::OrderedMap<AcpTarget> out;
  // Settings that are not an object still make a target: "d": "text" gives one with the default
  // backend, no arguments and "text" as metadata.
  for (const auto& [key, settings] : acp_targets_map(config)) {
    std::string id(key);
    out.set(id, target_from_settings(id, settings));
  }
  return out;
}

// ---- state file ----

std::string acp_state_path(const std::string& home) { return product_file(home, "acp_sessions.json"); }
std::string acp_state_lock_path(const std::string& home) { return acp_state_path(home) + ".lock"; }

Task<std::optional<PersistedAcpState>> read_state_file(std::string home) {
  std::string path = acp_state_path(home);
  // This first look spares a home without a state file from needing a lock. read_state_locked
  // looks again under the lock, since the file can be moved away in between.
  if (!co_await exists_quietly(path)) co_return std::nullopt;
  auto lock = co_await lock_state(home);
  co_return co_await read_state_locked(path);
}

Task<std::vector<AcpSession>> load_persisted_sessions(std::string home) {
  auto state = co_await read_state_file(std::move(home));
  co_return state ? state->sessions : std::vector<AcpSession>{};
}

Task<std::vector<AcpRun>> load_persisted_runs(std::string home) {
  auto state = co_await read_state_file(std::move(home));
  // A state file may lack the runs list altogether; that reads as no runs.
  co_return state && state->runs ? *state->runs : std::vector<AcpRun>{};
}

// The product folder, made beneath the checked way from the home (0700 there), never by its path.
Task<void> ensure_acp_state_parent(std::string home) {
  // The lambda captures `home` by reference. That holds because the string lives in this
  // coroutine's frame, which stays until the awaited blocking call is done.
  co_await platform::run_blocking_void(
      [&] { (void)trelmont::fsx::open_product_folder(home, std::string(kProduct), {}, true); });
}

Task<void> save_persisted_sessions(std::string home, std::vector<AcpSession> sessions,
                                   std::vector<AcpRun> runs) {
  try {
    // A failure here does not stop the write, which fails quietly in its turn if the folder is
    // really missing.
    co_await ensure_acp_state_parent(home);
  } catch (const std::exception&) {
    pass_cancellation();
  }
  PersistedAcpState state{std::move(sessions), std::move(runs)};
  try {
    co_await trelmont::fsx::write_atomic(acp_state_path(home), platform::json::write(state.to_json()), 0644);
  } catch (const std::exception&) {
    pass_cancellation();
  }
}

// Target "b" with key "chat:1" gives "b::chat:1". open_session compares these joined strings to
// find an existing session.
std::string session_identity_key(std::string_view target_id, std::string_view session_key) {
  std::string key(target_id);
  key += "::";
  key += session_key;
  return key;
}

// ---- runtime ----

Task<AcpRuntime> AcpRuntime::create(std::string home, std::string cwd) {
  AcpRuntime runtime(std::move(home), std::move(cwd));
  co_await runtime.load();
  co_return runtime;
}

// Concurrent first callers meet at the slot: one creates and loads while the others wait for the
// permit and then find the finished runtime.
Task<std::shared_ptr<AcpRuntime>> AcpRuntime::shared(std::string home, std::string cwd) {
  struct Slot {
    // Weak, so the static table does not keep a runtime alive once its last holder lets go; the
    // next caller then loads a new one.
    std::weak_ptr<AcpRuntime> runtime;
    // A single permit, so that a second caller cannot start another runtime while the first is
    // suspended in load().
    platform::Semaphore creating{1};
  };
  // Lives on the event loop thread, like every runtime.
  static std::map<std::string, std::shared_ptr<Slot>> slots;
  std::string key = acp_state_path(home);
  // A path cannot contain a NUL, so the two parts cannot run together into the key of another
  // pair. The key is built before `home` and `cwd` are moved from.
  key += '\0';
  key += cwd;
  std::shared_ptr<Slot>& entry = slots[key];
  if (!entry) entry = std::make_shared<Slot>();
  // An own reference to the slot, held across the suspensions below.
  std::shared_ptr<Slot> slot = entry;
  auto permit = co_await slot->creating.acquire_permit();
  // Must be checked after the permit is obtained, since another caller may have finished loading
  // during the wait.
  if (auto existing = slot->runtime.lock()) co_return existing;
  auto runtime = std::make_shared<AcpRuntime>(std::move(home), std::move(cwd));
  co_await runtime->load();
  // Published only after load() succeeds, so no later caller receives a half-filled runtime. If
  // loading throws, the slot stays empty and the next caller tries again.
  slot->runtime = runtime;
  co_return runtime;
}

// Starts from nothing: changes still pending from a failed save are dropped, and targets no longer
// configured disappear.
Task<void> AcpRuntime::load() {
  job::clear_map(targets_);
  job::clear_map(sessions_);
  job::clear_map(runs_);
  dirty_sessions_.clear();
  deleted_sessions_.clear();
  dirty_runs_.clear();
  if (auto config = co_await load_acp_config(home_, cwd_)) targets_ = load_targets_from_config(*config);
  if (auto state = co_await read_state_file(home_)) {
    // Records are keyed by id, so a state file listing one id twice leaves a single session.
    for (auto& session : state->sessions) sessions_.set(session.id, session);
    if (state->runs)
      for (auto& run : *state->runs) runs_.set(run.id, run);
  }
}

// Runs in three steps: lock and read, merge and snapshot, write. Failures are kept from the
// caller, and the pending sets decide what the next save must carry.
Task<void> AcpRuntime::persist_sessions() {
  // Held until the function returns, so the read, merge and write form one unit against other lock
  // holders. Releasing it earlier would let another save land in between and be overwritten.
  std::optional<trelmont::fsx::LockedFile> lock;
  try {
    // The folder comes first because the lock file lives in it.
    co_await ensure_acp_state_parent(home_);
    lock.emplace(co_await lock_state(home_));
  } catch (const std::exception&) {
    pass_cancellation();
    // Without the lock (the directory cannot be made) the write below fails as well; the maps keep the
    // change for the next save.
  }
  std::optional<PersistedAcpState> file;
  if (lock) file = co_await read_state_locked(acp_state_path(home_));

  // Merge (no suspension from here to the snapshot): the file's records in file order, this runtime's
  // changes replacing or joining them, its deletions removing them.
  if (file) {
    // Starting from the file means a session held here, unmarked and absent from the file, drops
    // out: another runtime deleted it. If a1 is in sessions_ but neither in dirty_sessions_ nor in
    // the file, it is gone after this merge.
    job::OrderedMap<AcpSession> sessions;
    for (auto& s : file->sessions) sessions.set(s.id, s);
    for (const auto& [id, s] : sessions_)
      if (dirty_sessions_.count(id)) sessions.set(id, s);
    // Without the deletion marks, the file's copy of a deleted session would come straight back.
    for (const auto& id : deleted_sessions_) sessions.erase(id);
    job::OrderedMap<AcpRun> runs;
    if (file->runs)
      for (auto& r : *file->runs) runs.set(r.id, r);
    // Unlike sessions, an unmarked run missing from the file is put back. The registry has no
    // operation that deletes runs, so absence is not taken as a deletion.
    for (const auto& [id, r] : runs_)
      if (dirty_runs_.count(id) || !runs.contains(id)) runs.set(id, r);
    sessions_ = std::move(sessions);
    runs_ = std::move(runs);
  }
  // The marks are taken before the write suspends. A change made by another coroutine during the
  // write then lands in emptied sets and waits for the next save, instead of being cleared with
  // marks it was not part of.
  std::set<std::string> sent_sessions = std::move(dirty_sessions_),
                        sent_deleted = std::move(deleted_sessions_), sent_runs = std::move(dirty_runs_);
  // A moved-from set is valid but its contents are unspecified, so emptiness has to be made
  // explicit.
  dirty_sessions_.clear();
  deleted_sessions_.clear();
  dirty_runs_.clear();
  // Copied in the same unsuspended stretch as the marks, so the written data and the marks it
  // settles belong together.
  std::vector<AcpSession> sessions = sessions_.values();
  std::vector<AcpRun> runs = runs_.values();

  bool written = false;
  if (lock) {
    try {
      PersistedAcpState state{std::move(sessions), std::move(runs)};
      co_await trelmont::fsx::write_atomic(acp_state_path(home_), platform::json::write(state.to_json()),
                                           0644);
      written = true;
    } catch (const std::exception&) {
      pass_cancellation();
    }
  }
  // The old marks are inserted, not assigned, because new ones may have arrived while the write
  // was running.
  if (!written) {
    // Keep the changes pending so the next save still carries them.
    dirty_sessions_.insert(sent_sessions.begin(), sent_sessions.end());
    deleted_sessions_.insert(sent_deleted.begin(), sent_deleted.end());
    dirty_runs_.insert(sent_runs.begin(), sent_runs.end());
  }
}

// Finds or creates. A session with the same target and key is reused under its stored id, and
// `session_id` is then ignored. An unknown target throws before anything changes.
Task<AcpSession> AcpRuntime::open_session(std::string session_id, std::string target_id,
                                          std::string session_key, AcpTime now, json::value metadata) {
  const AcpTarget* target = targets_.find(target_id);
  if (!target) throw AcpError("Unknown ACP target: " + target_id);
  std::string identity = session_identity_key(target_id, session_key);
  const AcpSession* match = nullptr;
  for (const auto& [id, s] : sessions_)
    if (session_identity_key(s.target_id, s.session_key) == identity) {
      match = &s;
      break;
    }
  AcpSession stored;
  if (match) {
    // Reattaching keeps the creation time, last error, cwd and workspace; later changes to the
    // target's settings do not reach an existing session.
    stored = *match;
    stored.status = "attached";
    stored.updated_at = now;
    // An empty object means "leave the metadata as it is". Any other value replaces it, null
    // included.
    bool empty_object = metadata.is_object() && metadata.as_object().empty();
    if (!empty_object) stored.metadata = std::move(metadata);
  } else {
    stored = AcpSession{session_id,        target_id, session_key, "attached",   target->cwd,
                        target->workspace, now,       now,         std::nullopt, std::move(metadata)};
  }
  sessions_.set(stored.id, stored);
  dirty_sessions_.insert(stored.id);
  // Reusing an id whose deletion is still pending must cancel that deletion, or the merge would
  // erase the session just opened.
  deleted_sessions_.erase(stored.id);
  co_await persist_sessions();
  // Returns the local copy; the save may have replaced the map that held the record.
  co_return stored;
}

// `last_error` is overwritten even when omitted, so a status change without an error clears the
// old one. finish_run treats its optional values differently.
Task<AcpSession> AcpRuntime::set_session_status(std::string session_id, std::string status, AcpTime now,
                                                std::optional<std::string> last_error) {
  const AcpSession* found = sessions_.find(session_id);
  if (!found) throw AcpError("Unknown ACP session: " + session_id);
  AcpSession stored = *found;
  stored.status = std::move(status);
  stored.updated_at = now;
  stored.last_error = std::move(last_error);
  sessions_.set(stored.id, stored);
  dirty_sessions_.insert(stored.id);
  co_await persist_sessions();
  co_return stored;
}

// The session stays in the registry under its id; only its status, update time and error change.
Task<AcpSession> AcpRuntime::reset_session(std::string session_id, AcpTime now) {
  co_return co_await set_session_status(std::move(session_id), "reset", now, std::nullopt);
}

Task<std::optional<AcpSession>> AcpRuntime::delete_session(std::string session_id) {
  const AcpSession* found = sessions_.find(session_id);
  // An unknown id ends here without a save, so the file stays untouched.
  if (!found) co_return std::nullopt;
  AcpSession removed = *found;
  sessions_.erase(session_id);
  // The id moves from changed to deleted, which makes the merge drop the file's copy too. Runs of
  // the session are not removed.
  dirty_sessions_.erase(session_id);
  deleted_sessions_.insert(session_id);
  co_await persist_sessions();
  co_return removed;
}

// Session and target are taken as passed, without a lookup in the maps. An existing run with this
// id is replaced whole, its result and error included.
Task<AcpRun> AcpRuntime::start_run(std::string run_id, AcpSession session, AcpTarget target,
                                   json::value request, json::value plan, AcpTime now) {
  AcpRun run{run_id, session.id, session.session_key, target.id,    target.backend, "running", now,
             now,    request,    std::move(plan),     std::nullopt, std::nullopt};
  runs_.set(run_id, run);
  dirty_runs_.insert(run_id);
  co_await persist_sessions();
  co_return run;
}

// Accepts any status, so it also serves steps on the way, such as "cancelling" before "cancelled".
Task<AcpRun> AcpRuntime::finish_run(std::string run_id, std::string status, AcpTime now,
                                    std::optional<json::value> result, std::optional<std::string> error) {
  const AcpRun* found = runs_.find(run_id);
  if (!found) throw AcpError("Unknown ACP run: " + run_id);
  AcpRun stored = *found;
  stored.status = std::move(status);
  stored.updated_at = now;
  if (result) stored.result = std::move(result);
  if (error) stored.error = std::move(error);
  runs_.set(stored.id, stored);
  dirty_runs_.insert(stored.id);
  co_await persist_sessions();
  co_return stored;
}

// The lookups return copies, since a save replaces the session and run maps and a pointer into
// them would not survive it.
std::optional<AcpTarget> AcpRuntime::get_target(std::string_view id) const {
  const AcpTarget* t = targets_.find(id);
  return t ? std::optional<AcpTarget>(*t) : std::nullopt;
}
std::optional<AcpSession> AcpRuntime::get_session(std::string_view id) const {
  const AcpSession* s = sessions_.find(id);
  return s ? std::optional<AcpSession>(*s) : std::nullopt;
}
std::optional<AcpRun> AcpRuntime::get_run(std::string_view id) const {
  const AcpRun* r = runs_.find(id);
  return r ? std::optional<AcpRun>(*r) : std::nullopt;
}

// Shorter ids come first, measured in UTF-16 units, and equal lengths are ordered by those units:
// "b", "aa", "ab".
std::vector<AcpTarget> AcpRuntime::list_targets() const {
  std::vector<AcpTarget> list = targets_.values();
  std::sort(list.begin(), list.end(), [](const AcpTarget& a, const AcpTarget& b) {
    std::size_t la = platform::utf::utf16_length(a.id), lb = platform::utf::utf16_length(b.id);
    if (la != lb) return la < lb;
    return platform::utf::less_utf16(a.id, b.id);
  });
  return list;
}

std::vector<AcpSession> AcpRuntime::list_sessions(std::int64_t now_ms) const {
  return sorted_by_update(sessions_.values(), now_ms);
}

std::vector<AcpSession> AcpRuntime::list_sessions_for_key(std::string_view session_key,
                                                          std::int64_t now_ms) const {
  return matching_by_update(sessions_, &AcpSession::session_key, session_key, now_ms);
}

std::vector<AcpRun> AcpRuntime::list_runs(std::int64_t now_ms) const {
  return sorted_by_update(runs_.values(), now_ms);
}

std::vector<AcpRun> AcpRuntime::list_runs_for_session(std::string_view session_id,
                                                      std::int64_t now_ms) const {
  return matching_by_update(runs_, &AcpRun::session_id, session_id, now_ms);
}

// Newest by last update, not by start: a run started at 20 and finished at 40 comes ahead of one
// started at 30.
std::optional<AcpRun> AcpRuntime::latest_run_for_session(std::string_view session_id,
                                                         std::int64_t now_ms) const {
  auto list = list_runs_for_session(session_id, now_ms);
  if (list.empty()) return std::nullopt;
  return list.front();
}

}  // namespace acp
