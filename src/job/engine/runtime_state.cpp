/*
 * Keeps per-run control and notification state as map entries keyed by run id. A stop request is
 * recorded in one or two maps, which the should_ queries poll through a shared lookup until the
 * run's entries are cleared. Notification state is split over three maps when set and put together
 * again when read. Control and notification entries are cleared by separate calls, so a finished
 * run needs both.
 */
#include "job/engine/runtime_state.hpp"

namespace job {

platform::Task<void> GatewayJobState::load() { co_await runtime.load(); }

void GatewayJobState::request_stop(const std::string& run_id, bool force) {
  // A forced stop is written to both maps, so code that polls only should_cancel sees it too.
  stop_requests.insert_or_assign(run_id, true);
  if (force) force_stop_requests.insert_or_assign(run_id, true);
}

namespace {
// Uses find rather than operator[], so asking about an unknown run adds no entry. The std::less<>
// comparator lets it search by string_view without building a string.
bool requested(const std::map<std::string, bool, std::less<>>& requests, std::string_view run_id) {
  auto it = requests.find(run_id);
  return it != requests.end() && it->second;
}
}  // namespace

bool GatewayJobState::should_cancel(std::string_view run_id) const {
  return requested(stop_requests, run_id);
}

bool GatewayJobState::should_force_stop(std::string_view run_id) const {
  return requested(force_stop_requests, run_id);
}

void GatewayJobState::clear_control_requests(std::string_view run_id) {
  if (auto it = stop_requests.find(run_id); it != stop_requests.end()) stop_requests.erase(it);
  if (auto it = force_stop_requests.find(run_id); it != force_stop_requests.end())
    force_stop_requests.erase(it);
}

void GatewayJobState::set_notification_runtime_state(const std::string& run_id,
                                                     NotificationRuntimeState state) {
  // All three values are replaced together, so a caller changing one field must read the state
  // first and pass the others back.
  notification_last_notice_at[run_id] = state.last_notice_at;
  notification_event_cursor[run_id] = state.event_cursor;
  notification_warning_sent[run_id] = state.warning_sent;
}

NotificationRuntimeState GatewayJobState::notification_runtime_state(std::string_view run_id) const {
  NotificationRuntimeState state;
  if (auto it = notification_last_notice_at.find(run_id); it != notification_last_notice_at.end())
    state.last_notice_at = it->second;
  if (auto it = notification_event_cursor.find(run_id); it != notification_event_cursor.end())
    state.event_cursor = it->second;
  if (auto it = notification_warning_sent.find(run_id); it != notification_warning_sent.end())
    state.warning_sent = it->second;
  return state;
}

void GatewayJobState::clear_notification_runtime_state(std::string_view run_id) {
  // These two maps have the same type, so one loop covers them; the bool map needs its own step.
  for (auto* map : {&notification_last_notice_at, &notification_event_cursor}) {
    if (auto it = map->find(run_id); it != map->end()) map->erase(it);
  }
  if (auto it = notification_warning_sent.find(run_id); it != notification_warning_sent.end())
    notification_warning_sent.erase(it);
}

}  // namespace job
