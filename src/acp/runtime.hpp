#pragma once
// The ACP runtime: the in-memory registry of the configured external coding-agent targets, the sessions that
// bind them to chat or job keys and the runs of their backend processes, with the state file
// `acp_sessions.json` (in the product directory of the suite root of `home`) that keeps sessions and runs.
//
// Targets come from `tarnwick.json` ("acp" -> "targets"): the file of `home`'s suite root, then that of
// `cwd`'s when `cwd` differs, the last readable one winning whole. They are never written back.
//
// Saving. Every changing operation ends by saving. A save holds the lock of the sidecar file
// `acp_sessions.json.lock` (both against other processes and against other runtimes of this process), reads
// the state file again and merges by id: what this runtime changed or deleted since its last save wins,
// every other record of the file is kept (another runtime recorded it), then replaces the file atomically
// (temporary file and rename). The runtime's maps then hold the merged state. A state file that exists but
// cannot be read or decoded is moved aside (to a name ending in ".corrupt-<epoch ms>") with a warning on
// standard error, never silently replaced.
//
// The registry reads no clock and makes no ids: callers pass the ids and the current time (32-bit form).

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acp/records.hpp"
#include "job/ordered_map.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"

namespace acp {

// "Unknown ACP target: <id>", "Unknown ACP session: <id>", "Unknown ACP run: <id>".
class AcpError : public platform::Failure {
 public:
  using Failure::Failure;
};

// ---- configuration ----
std::vector<std::string> config_paths(const std::string& home, const std::string& cwd);
platform::Task<std::optional<boost::json::value>> load_acp_config(std::string home, std::string cwd);
boost::json::object acp_targets_map(const boost::json::value& config);
job::OrderedMap<AcpTarget> load_targets_from_config(const boost::json::value& config);
std::optional<std::string> json_string(const boost::json::value& v, std::string_view key);
std::vector<std::string> json_array_strings(const boost::json::value& v, std::string_view key);
std::optional<std::string> target_label(const std::string& id, const boost::json::value& settings);
std::string target_status(const boost::json::value& settings);
AcpTarget target_from_settings(const std::string& id, const boost::json::value& settings);

// ---- state file ----
std::string acp_state_path(const std::string& home);
std::string acp_state_lock_path(const std::string& home);
// The decoded state file; none when it does not exist. A file that cannot be read, parsed or decoded is
// moved aside with a warning and also gives none.
platform::Task<std::optional<PersistedAcpState>> read_state_file(std::string home);
platform::Task<std::vector<AcpSession>> load_persisted_sessions(std::string home);
platform::Task<std::vector<AcpRun>> load_persisted_runs(std::string home);
platform::Task<void> ensure_acp_state_parent(std::string home);
// Writes exactly these two lists (compact JSON, 0644, atomic replace). Failures are not reported.
platform::Task<void> save_persisted_sessions(std::string home, std::vector<AcpSession> sessions,
                                             std::vector<AcpRun> runs);

std::string session_identity_key(std::string_view target_id, std::string_view session_key);

class AcpRuntime {
 public:
  // A runtime with its maps loaded.
  static platform::Task<AcpRuntime> create(std::string home, std::string cwd);
  AcpRuntime(std::string home, std::string cwd) : home_(std::move(home)), cwd_(std::move(cwd)) {}
  // The process's one runtime for this state file and working directory: created and loaded by the first
  // caller, shared by every later one while any holder keeps it. Callers that share a home should use it;
  // separate runtimes of one home (also in other processes) still keep each other's records through the
  // merge of every save.
  static platform::Task<std::shared_ptr<AcpRuntime>> shared(std::string home, std::string cwd);

  platform::Task<void> load();

  const std::string& home() const { return home_; }
  const std::string& cwd() const { return cwd_; }

  platform::Task<AcpSession> open_session(std::string session_id, std::string target_id,
                                          std::string session_key, AcpTime now, boost::json::value metadata);
  platform::Task<AcpSession> set_session_status(std::string session_id, std::string status, AcpTime now,
                                                std::optional<std::string> last_error = std::nullopt);
  platform::Task<AcpSession> reset_session(std::string session_id, AcpTime now);
  platform::Task<std::optional<AcpSession>> delete_session(std::string session_id);
  platform::Task<AcpRun> start_run(std::string run_id, AcpSession session, AcpTarget target,
                                   boost::json::value request, boost::json::value plan, AcpTime now);
  // An omitted result or error keeps the stored one.
  platform::Task<AcpRun> finish_run(std::string run_id, std::string status, AcpTime now,
                                    std::optional<boost::json::value> result = std::nullopt,
                                    std::optional<std::string> error = std::nullopt);

  std::optional<AcpTarget> get_target(std::string_view id) const;
  std::optional<AcpSession> get_session(std::string_view id) const;
  std::optional<AcpRun> get_run(std::string_view id) const;
  std::vector<AcpTarget> list_targets() const;
  // Most recently updated first: the job times are unwrapped near `now_ms` (by default the current time),
  // so a record changed just after the 32-bit time turned negative still sorts before older ones.
  std::vector<AcpSession> list_sessions(std::int64_t now_ms = job::epoch_ms_now()) const;
  std::vector<AcpSession> list_sessions_for_key(std::string_view session_key,
                                                std::int64_t now_ms = job::epoch_ms_now()) const;
  std::vector<AcpRun> list_runs(std::int64_t now_ms = job::epoch_ms_now()) const;
  std::vector<AcpRun> list_runs_for_session(std::string_view session_id,
                                            std::int64_t now_ms = job::epoch_ms_now()) const;
  std::optional<AcpRun> latest_run_for_session(std::string_view session_id,
                                               std::int64_t now_ms = job::epoch_ms_now()) const;

  // Saves the whole registry (merged with the file as described above).
  platform::Task<void> persist_sessions();

 private:
  std::string home_, cwd_;
  job::OrderedMap<AcpTarget> targets_;
  job::OrderedMap<AcpSession> sessions_;
  job::OrderedMap<AcpRun> runs_;
  // Changed or deleted since the last save: these win over the file's copies when merging.
  std::set<std::string> dirty_sessions_, deleted_sessions_, dirty_runs_;
};

}  // namespace acp
