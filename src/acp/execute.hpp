#pragma once
// Running one launch plan inside the program: the Codex credential check, the launch command, git evidence
// before and after, the backend process to its end, the repair commit, and the launch result with the
// patch receipt. Stores nothing: the caller records the run and its result in the registry.
//
// The backend runs in its own process group (trelmont::spawn): a cancel of the awaiting task, or the
// optional time-out, ends the whole group (SIGTERM, SIGKILL 5,000 ms later), so no helper process the agent
// started outlives it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "acp/launch.hpp"
#include "acp/records.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/spawn/spawn.hpp"

namespace acp {

inline constexpr std::string_view kCodexCredentialsMissing =
    "Codex credentials are not available. Authenticate first with the Codex OAuth flow.";

struct ExecuteOptions {
  // Bound on the backend process in ms; absent: none. Past it the result is
  // "ACP backend timed out after <n> ms".
  std::optional<std::int32_t> timeout_ms = std::nullopt;
};

// The launch result object, or an error text. A cancel of the awaiting task passes through.
platform::Task<std::variant<boost::json::object, LaunchError>> execute_launch_plan(
    AcpLaunchPlan plan, AcpRunRequest request, ExecuteOptions options = {});
std::string codex_output_summary(const trelmont::spawn::CompletedProcess& process);
std::string process_output_summary(std::string_view stdout_text, std::string_view stderr_text,
                                   std::int32_t exit_status);

}  // namespace acp
