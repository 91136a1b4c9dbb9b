/*
 * Keeps stop and force-stop requests per run id in two maps that request_stop sets, the two
 * should_ methods read, and clear_control_requests empties for one run.
 */
#include "job/runtime_state.hpp"

namespace job {

platform::Task<void> GatewayJobState::load() { co_await runtime.load(); }

// A forced request sets both maps, so should_cancel is true as well; a later unforced one leaves
// the force entry standing.
void GatewayJobState::request_stop(const std::string& run_id, bool force) {
  stop_requests.insert_or_assign(run_id, true);
  if (force) force_stop_requests.insert_or_assign(run_id, true);
}

namespace {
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

}  // namespace job
