#pragma once
// Front end: the onboard command (status, doctor, models, auth, init, configure, switch, print-config,
// version, help).

#include <optional>
#include <string>
#include <vector>

#include "cmd/main/argument/argument.hpp"
#include "onboarding/bootstrap.hpp"
#include "platform/loop/async.hpp"

namespace cmd::onboard_command {

platform::Task<void> start(cmd::main::argument::Args args);

using Arguments = std::vector<std::string>;
platform::Task<void> show_status(Arguments args);
platform::Task<void> show_models(Arguments args);
platform::Task<void> run_auth(Arguments args);
platform::Task<void> switch_model(Arguments args);
platform::Task<void> apply_onboarding(Arguments args);
void print_config(const Arguments& args);
void print_help();

using cmd::main::argument::parse_string_arg;
// That argument as a decimal 32-bit integer (optional sign, digits), or none.
std::optional<std::int32_t> parse_int_arg(const Arguments& args, const std::string& flag);
using cmd::main::argument::resolve_cwd;
using cmd::main::argument::resolve_home;
onboarding::OnboardingOptions resolve_options(const Arguments& args);
// "codex" and "copilot" become their default selectors; anything else is returned trimmed.
std::string normalize_switch_target(const std::string& target);

}  // namespace cmd::onboard_command
