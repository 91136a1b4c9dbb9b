/*
 * Works out which provider runs an extension task and with what program, arguments and
 * directories; nothing is started here. command_for_step is the widest entry: it lets
 * resolve_provider_task_command look up a named target, or narrow the merged providers down by
 * count and then by workspace. Only after a refusal does it read a command embedded in the step's
 * metadata, and that one has to agree with the registry. Refusals travel as text inside OrText, so
 * callers test ok() before taking the value.
 */
#include "job/provider_task/command.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "job/analysis/resume.hpp"
#include "job/metadata.hpp"
#include "job/provider_task/text.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

namespace {

namespace rp = internal::resource_providers;
using platform::Task;
using platform::utf::trim_blanks;

// Compared whole and by case, so "provider.tasks" or "Provider" does not match.
constexpr std::array<std::string_view, 4> kExtensionCapabilities = {"provider", "extension", "provider.task",
                                                                    "extension.task"};

// A named target arrives here without having been filtered by capability, so the check is needed
// even though the candidates of an untargeted search have already passed it. The root is tested
// before the command is built because the last field dereferences it.
OrText<ProviderTaskCommand> command_from_provider(const rp::RegisteredResourceProvider& provider) {
  if (!provider_supports_extension_execution(provider))
    return OrText<ProviderTaskCommand>::refused("Execution target " + provider.name +
                                                " does not expose extension task capability");
  auto root = provider_metadata_string(provider.metadata, "workspace_root");
  if (!root)
    return OrText<ProviderTaskCommand>::refused("Extension task target " + provider.name +
                                                " is missing metadata.workspace_root");
  return ProviderTaskCommand{.provider = provider,
                             .program = provider_metadata_string(provider.metadata, "command")
                                            .value_or(std::string(kDefaultProviderProgram)),
                             .args = provider_metadata_string_array(provider.metadata, "args"),
                             .cwd = provider_metadata_string(provider.metadata, "cwd"),
                             .workspace_root = std::move(*root)};
}

// A missing key, a value that is not a string and a blank string all give none, so callers have a
// single case to handle.
std::optional<std::string> trimmed_string(const boost::json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  const auto* s = v ? v->if_string() : nullptr;
  if (!s) return std::nullopt;
  auto text = trim_blanks(std::string_view(*s));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

boost::json::array strings_json(const std::vector<std::string>& items) {
  boost::json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

bool provider_supports_extension_execution(const rp::RegisteredResourceProvider& p) {
  // The kind alone is enough; the capabilities matter only for providers of another kind.
  if (p.kind == "extension" || p.kind == "task-provider") return true;
  return std::ranges::any_of(p.capabilities, [](const std::string& capability) {
    return std::ranges::find(kExtensionCapabilities, capability) != kExtensionCapabilities.end();
  });
}

std::optional<std::string> provider_workspace_root(const rp::RegisteredResourceProvider& p) {
  auto root = provider_metadata_string(p.metadata, "workspace_root");
  if (!root) return std::nullopt;
  return trelmont::pathx::normalize(*root);
}

bool path_is_within(std::string_view root, std::string_view path) {
  auto r = trelmont::pathx::normalize(root);
  auto p = trelmont::pathx::normalize(path);
  if (p == r) return true;
  // A root such as "/" already ends in its separator, so the test below, which wants a slash right
  // after the root, would refuse "/books".
  if (!r.empty() && r.back() == '/') return p.starts_with(r);
  // The size test keeps the index in range. With root "/books/a", eight characters long, index 8
  // is "/" in "/books/a/x" and "b" in "/books/ab", so only the first is inside.
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

std::optional<rp::RegisteredResourceProvider> select_provider_by_workspace_affinity(
    const std::vector<rp::RegisteredResourceProvider>& providers, std::string_view path) {
  const rp::RegisteredResourceProvider* found = nullptr;
  for (const auto& provider : providers) {
    auto root = provider_workspace_root(provider);
    if (!root || !path_is_within(*root, path)) continue;
    // A second match means none, even when one root lies inside the other: "/books" and "/books/a"
    // both hold "/books/a/x", and the deeper one is not preferred.
    if (found) return std::nullopt;
    found = &provider;
  }
  if (!found) return std::nullopt;
  return *found;
}

std::optional<ProviderTaskCommand> embedded_provider_task_command(const boost::json::value& metadata,
                                                                  const std::optional<std::string>& target) {
  // Each step yields null when the one before did, so metadata that is not an object, a missing
  // member and a member of another type all end at the same check.
  const auto* top = metadata.if_object();
  const auto* value = top ? top->if_contains("provider_command") : nullptr;
  const auto* command = value ? value->if_object() : nullptr;
  if (!command) return std::nullopt;
  auto name = trimmed_string(*command, "provider_name");
  if (!name) return std::nullopt;
  // A blank target counts as no target. Otherwise both names are compared trimmed and by case, so
  // an embedded command cannot stand in for a different provider than the one asked for.
  if (target && !platform::utf::is_blank(*target) && trim_blanks(*target) != *name) return std::nullopt;
  auto program = trimmed_string(*command, "command").value_or(std::string(kDefaultProviderProgram));
  boost::json::value as_value(*command);
  auto args = provider_metadata_string_array(as_value, "args");
  auto cwd = trimmed_string(*command, "cwd");
  auto prefix = provider_metadata_string_array(as_value, "task_args_prefix");
  auto root = trimmed_string(*command, "workspace_root");
  if (!root) return std::nullopt;
  // Rebuilt from the fields read above, so other members of the embedded object do not reach the
  // provider. It is also the only place that carries task_args_prefix on, as ProviderTaskCommand
  // has no field for it. This has to happen before program, args and cwd are moved out below.
  boost::json::object provider_metadata{{"command", program},
                                        {"args", strings_json(args)},
                                        {"task_args_prefix", strings_json(prefix)},
                                        {"cwd", cwd ? boost::json::value(*cwd) : boost::json::value(nullptr)},
                                        {"workspace_root", *root}};
  // The kind and the capability given here are ones that provider_supports_extension_execution
  // accepts.
  auto provider = rp::RegisteredResourceProvider::make(
      *name, name, "Embedded provider task command", "task-provider", std::nullopt, std::nullopt,
      std::vector<std::string>{"provider.task"}, boost::json::value(std::move(provider_metadata)));
  return ProviderTaskCommand{.provider = std::move(provider),
                             .program = std::move(program),
                             .args = std::move(args),
                             .cwd = std::move(cwd),
                             .workspace_root = std::move(*root)};
}

Task<std::vector<rp::RegisteredResourceProvider>> load_provider_task_providers(
    std::string workspace_root, std::optional<std::string> home, std::string effective_workspace_root) {
  std::vector<rp::RegisteredResourceProvider> merged;
  // The order sets precedence: the effective root comes second, so its entry replaces one of the
  // same name. With a and b from the first root and b and c from the second, the result is a, the
  // second b, c. When both roots are equal, the second pass just replaces entries with their
  // equals.
  for (const auto& root : {workspace_root, effective_workspace_root}) {
    for (auto& provider : co_await rp::load_resource_providers(root, home)) {
      auto same = std::ranges::find(merged, provider.name, &rp::RegisteredResourceProvider::name);
      if (same == merged.end()) {
        merged.push_back(std::move(provider));
      } else {
        *same = std::move(provider);
      }
    }
  }
  co_return merged;
}

Task<OrText<ProviderTaskCommand>> resolve_provider_task_command(std::string workspace_root,
                                                                std::optional<std::string> home,
                                                                std::optional<std::string> target,
                                                                std::string effective_workspace_root) {
  if (target && !platform::utf::is_blank(*target)) {
    auto found = co_await rp::find_resource_provider(workspace_root, *target, home);
    // The effective root is asked only when the first one does not know the name.
    if (!found) found = co_await rp::find_resource_provider(effective_workspace_root, *target, home);
    if (!found) co_return OrText<ProviderTaskCommand>::refused("Unknown provider task target: " + *target);
    co_return command_from_provider(*found);
  }
  auto providers = co_await load_provider_task_providers(workspace_root, home, effective_workspace_root);
  std::vector<rp::RegisteredResourceProvider> candidates;
  for (auto& provider : providers)
    if (provider_supports_extension_execution(provider)) candidates.push_back(std::move(provider));
  // A lone candidate is taken wherever its workspace root lies; affinity only decides between
  // several.
  if (candidates.size() == 1) co_return command_from_provider(candidates.front());
  if (auto chosen = select_provider_by_workspace_affinity(candidates, effective_workspace_root))
    co_return command_from_provider(*chosen);
  // Reached with no candidate or with an undecided choice; the count picks the message that fits.
  if (candidates.size() >= 2)
    co_return OrText<ProviderTaskCommand>::refused(
        "Extension task execution requires execution_target because multiple provider targets are "
        "registered");
  co_return OrText<ProviderTaskCommand>::refused(
      "Extension task execution requires execution_target or exactly one registered provider target");
}

Task<OrText<ProviderTaskCommand>> command_for_step(std::string workspace_root,
                                                   std::optional<std::string> home,
                                                   std::optional<std::string> target,
                                                   boost::json::value metadata) {
  // The step's own workspace_root, if its metadata has one, is the path used for affinity and as
  // the second registry root.
  std::string effective = metadata_string_value(metadata, "workspace_root").value_or(workspace_root);
  auto resolved = co_await resolve_provider_task_command(workspace_root, home, target, effective);
  if (resolved.ok()) co_return resolved;
  auto embedded = embedded_provider_task_command(metadata, target);
  // Hands back the first refusal, so the caller sees why the ordinary lookup failed.
  if (!embedded) co_return resolved;
  const std::string& name = embedded->provider.name;
  // The second lookup uses the embedded name. It can succeed where the first failed, for instance
  // when no target was given and several providers were registered.
  auto registered = co_await resolve_provider_task_command(workspace_root, home, name, effective);
  if (registered.ok()) {
    const auto& command = registered.value();
    // Arguments must match in number and order. Both roots are normalised because they are stored
    // only trimmed, so "/books/./a" equals "/books/a". On a match the registry's command is
    // returned, not the embedded one, so its cwd and metadata come from the registry as well.
    if (command.program == embedded->program && command.args == embedded->args &&
        trelmont::pathx::normalize(command.workspace_root) ==
            trelmont::pathx::normalize(embedded->workspace_root))
      co_return registered;
  }
  co_return OrText<ProviderTaskCommand>::refused("Unknown provider task target: " + name);
}

}  // namespace job
