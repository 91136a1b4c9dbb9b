#pragma once
// Front end: the acp command. `tarnwick acp add codex [options]` registers the Codex command-line agent as an
// ACP target under "acp.targets" of tarnwick.json.

#include <optional>
#include <string>
#include <vector>

#include "cmd/main/argument/argument.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace cmd::acp_command {

platform::Task<void> start(cmd::main::argument::Args args);

using Arguments = std::vector<std::string>;
// Reads the options after "add codex", writes the target and prints its summary and the credentials line.
platform::Task<void> add_codex_target(Arguments args);
void print_help();

// This command's template: the onboarding sections without a working directory and with an empty gateway
// token (this command generates none).
platform::json::value default_config(const std::string& home);
platform::json::value codex_target_json(const std::string& label, const std::string& workspace,
                                        const std::string& target_cwd, const std::string& model,
                                        const std::string& command);
std::optional<std::string> configured_workspace_root(const std::optional<platform::json::value>& config);
std::optional<std::string> configured_agent_cwd(const std::optional<platform::json::value>& config);

}  // namespace cmd::acp_command
