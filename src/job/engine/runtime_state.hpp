#pragma once
// The in-memory job runtime of one process (the gateway, or one invocation of the `proposal` command): the
// run manager that owns the job store and the checkpoint store, the stop and force-stop requests recorded for
// runs this process executes, and the per-run notification bookkeeping. None of the maps is written to disk;
// a new process starts with all of them empty.
//
//   job::GatewayJobState state(jobs_root);   // reads nothing
//   co_await state.load();                     // the store and the checkpoints, under the store lock
//   state.request_stop(run_id, /*force=*/false);
//   if (state.should_cancel(run_id)) ...
//
// Everything runs on the event loop; the maps are plain maps.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "job/engine/runtime_manager.hpp"
#include "job/time.hpp"
#include "platform/loop/async.hpp"

namespace job {

// The notification bookkeeping of one run: when its last start notice, heartbeat or warning went out, how
// many of its events were already considered, and whether its long-running warning was produced.
struct NotificationRuntimeState {
  JobTime last_notice_at = 0;
  std::int32_t event_cursor = 0;
  bool warning_sent = false;
  friend bool operator==(const NotificationRuntimeState&, const NotificationRuntimeState&) = default;
};

class GatewayJobState {
 public:
  // A runtime manager over `store_root` (the store there, its checkpoints in <store_root>/checkpoints) and
  // five empty maps.
  explicit GatewayJobState(const std::string& store_root) : runtime(store_root) {}
  GatewayJobState(const GatewayJobState&) = delete;
  GatewayJobState& operator=(const GatewayJobState&) = delete;

  RuntimeManager runtime;
  std::map<std::string, bool, std::less<>> stop_requests;
  std::map<std::string, bool, std::less<>> force_stop_requests;
  std::map<std::string, JobTime, std::less<>> notification_last_notice_at;
  std::map<std::string, JobTime, std::less<>> notification_event_cursor;
  std::map<std::string, bool, std::less<>> notification_warning_sent;

  // The run manager's load; its failure is raised unchanged.
  platform::Task<void> load();

  // Records a stop request for the run; with `force` also a force-stop request. A plain request after a
  // forced one leaves the forced one in place.
  void request_stop(const std::string& run_id, bool force);
  // Whether a stop (or force-stop) request is recorded; a run without an entry answers false.
  bool should_cancel(std::string_view run_id) const;
  bool should_force_stop(std::string_view run_id) const;
  // Removes the run from both request maps; the notification maps are left alone.
  void clear_control_requests(std::string_view run_id);

  // The run's notification bookkeeping across the three maps; a missing entry reads 0, 0, false.
  void set_notification_runtime_state(const std::string& run_id, NotificationRuntimeState state);
  NotificationRuntimeState notification_runtime_state(std::string_view run_id) const;
  void clear_notification_runtime_state(std::string_view run_id);
};

}  // namespace job
