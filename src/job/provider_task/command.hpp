#pragma once
// Which registered provider serves a provider-task step and how to start it. Providers come from the
// resource-provider manifests; one that runs extension tasks has kind "extension" or "task-provider" (or a
// capability "provider", "extension", "provider.task", "extension.task") and names in its metadata
// "command", "args", "cwd", "task_args_prefix" and the required "workspace_root".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/resource_providers/registry.hpp"
#include "job/or_text.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

// The program started for a provider whose metadata names no "command".
inline constexpr std::string_view kDefaultProviderProgram = "roza";

struct ProviderTaskCommand {
  internal::resource_providers::RegisteredResourceProvider provider;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::string workspace_root;  // trimmed, not normalised
};

bool provider_supports_extension_execution(const internal::resource_providers::RegisteredResourceProvider& p);

// The metadata "workspace_root", trimmed and normalised lexically; none when absent or blank.
std::optional<std::string> provider_workspace_root(
    const internal::resource_providers::RegisteredResourceProvider& p);

// Component-wise containment after lexical normalisation: /books/a holds /books/a and /books/a/x, not
// /books/ab.
bool path_is_within(std::string_view root, std::string_view path);

// The one provider whose workspace root holds `path`; none for no match or a tie.
std::optional<internal::resource_providers::RegisteredResourceProvider> select_provider_by_workspace_affinity(
    const std::vector<internal::resource_providers::RegisteredResourceProvider>& providers,
    std::string_view path);

// The top-level "provider_command" object of child-step metadata as a command (provider name and workspace
// root required; the name must equal a non-blank execution target). Pure: the caller decides whether the
// registry vouches for it.
std::optional<ProviderTaskCommand> embedded_provider_task_command(const boost::json::value& metadata,
                                                                  const std::optional<std::string>& target);

// The providers of both roots, one entry per name at its first position, the later entry winning.
platform::Task<std::vector<internal::resource_providers::RegisteredResourceProvider>>
load_provider_task_providers(std::string workspace_root, std::optional<std::string> home,
                             std::string effective_workspace_root);

// The command of the named target, or of the single capable provider, or of the one whose workspace root
// holds the effective root; otherwise one of the resolution failures. Registry errors pass through.
platform::Task<OrText<ProviderTaskCommand>> resolve_provider_task_command(
    std::string workspace_root, std::optional<std::string> home, std::optional<std::string> target,
    std::string effective_workspace_root);

// The command that a step runs: the resolved one; or, when resolution failed and the metadata embeds a
// command, that command only if the registry names the same provider with the same program, leading
// arguments and workspace root (a step's metadata may come from a model or an imported packet, so it can
// pin a provider already registered but never choose a program). Otherwise the resolution failure, or
// "Unknown provider task target: <name>" for an embedded command the registry does not vouch for.
platform::Task<OrText<ProviderTaskCommand>> command_for_step(std::string workspace_root,
                                                             std::optional<std::string> home,
                                                             std::optional<std::string> target,
                                                             boost::json::value metadata);

}  // namespace job
