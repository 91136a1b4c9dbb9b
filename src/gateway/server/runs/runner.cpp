#include "gateway/server/runs/runner.hpp"

namespace gateway::server {

std::string_view run_status_name(RunStatus status) {
  switch (status) {
    case RunStatus::Pending:
      return "Pending";
    case RunStatus::Running:
      return "Running";
    case RunStatus::Completed:
      return "Completed";
    case RunStatus::Failed:
      return "Failed";
    case RunStatus::Cancelled:
      return "Cancelled";
  }
  return "Pending";
}

bool run_status_done(RunStatus status) {
  return status == RunStatus::Completed || status == RunStatus::Failed || status == RunStatus::Cancelled;
}

boost::json::object decode_json_object(const protocol::Json& v, const protocol::Path& path) {
  if (!v.is_object()) protocol::decode_fail(path, platform::json::expected_object("Map"));
  return v.get_object();
}

}  // namespace gateway::server
