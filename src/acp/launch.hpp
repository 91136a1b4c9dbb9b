#pragma once
// Launch plans: a run request, a session and its target resolved into the complete, storable description of
// one backend process, and the launch command (program, final arguments, environment additions) a process
// start needs. Pure functions; failures are returned as error texts.
//
// Outside text reaching the command line: a message that begins with "-" is passed after a "--" argument so
// that the agent never reads it as an option, and a message longer than one argument or one environment
// entry may be on Linux (kMaxMessageBytes) is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "acp/records.hpp"

namespace acp {

// Linux bounds one argument and one environment entry ("ACP_MESSAGE=" + message, with its NUL) by
// 128 KiB; the longest message that fits both.
inline constexpr std::size_t kMaxArgumentBytes = std::size_t{128} * 1024;
inline constexpr std::size_t kMaxMessageBytes = kMaxArgumentBytes - sizeof("ACP_MESSAGE=");

// An error text returned in place of a value.
struct LaunchError {
  std::string text;
  bool operator==(const LaunchError&) const = default;
};

// Environment additions in first-insertion order.
using EnvList = std::vector<std::pair<std::string, std::string>>;

struct LaunchCommand {
  std::string command;
  std::vector<std::string> args;
  EnvList env;
};

AcpRunRequest new_run_request(std::string message, std::optional<std::string> run_id = std::nullopt,
                              std::optional<std::string> model = std::nullopt,
                              std::optional<std::string> cwd = std::nullopt,
                              std::optional<std::string> idempotency_key = std::nullopt,
                              std::optional<boost::json::value> metadata = std::nullopt);

std::variant<AcpLaunchPlan, LaunchError> prepare_launch_plan(const AcpTarget& target,
                                                             const AcpSession& session,
                                                             const AcpRunRequest& request);
std::string resolved_cwd(const AcpTarget& target, const AcpSession& session, const AcpRunRequest& request);
std::optional<std::string> resolved_workspace(const AcpTarget& target, const AcpSession& session);
std::optional<std::string> resolved_command(const AcpTarget& target);
std::vector<std::string> resolved_args(const AcpTarget& target);
std::optional<std::string> resolved_model(const AcpTarget& target, const AcpRunRequest& request);
boost::json::object codex_env(const AcpTarget& target, const AcpSession& session,
                              const AcpRunRequest& request);
boost::json::object codex_metadata(const AcpTarget& target, const AcpSession& session,
                                   const AcpRunRequest& request);
std::vector<std::string> launch_arguments(const AcpLaunchPlan& plan, const AcpRunRequest& request);
EnvList launch_env(const AcpLaunchPlan& plan, const AcpRunRequest& request);
// Also refuses a message longer than kMaxMessageBytes: "ACP message is too long: <n> bytes (at most <max>)".
std::variant<LaunchCommand, LaunchError> prepare_launch_command(const AcpLaunchPlan& plan,
                                                                const AcpRunRequest& request);

// The backend's process group as the run lock records it for the next gateway: one JSON line
// {"backend_process_group": <pgid>, "start_time": <its leader's start time>, "marker": <the marker its
// processes carry>} (no "marker" when there is none); and that line read back strictly (none for anything
// else, a lock written before groups were recorded included; no marker for a line without a well-formed
// one).
struct BackendGroup {
  std::int32_t pgid = 0;
  std::int64_t start_time = 0;
  std::string marker;
  bool operator==(const BackendGroup&) const = default;
};
std::string backend_group_record(const BackendGroup& group);
std::optional<BackendGroup> parse_backend_group_record(std::string_view text);

}  // namespace acp
