/*
 * Decides which tools an analysis step may use and under which role rules it runs. Two separate
 * results are built: the tool contract, taken from the step metadata or from defaults, and the
 * role contract, which starts from built-in settings for the role id and is then adjusted by the
 * role_runtime metadata of profile and step. constrain_tool_contract_for_role joins them by
 * switching off tools the role does not permit, and enabled_tool_names turns a contract's flags
 * into names. An override member of the wrong type or with an unknown word leaves the earlier
 * value in place.
 */
#include "job/analysis/contracts.hpp"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/jsonx/record.hpp"
#include "internal/text/text.hpp"
#include "job/metadata.hpp"

// The tool contract's JSON form: one flag per tool family, in write order; of several missing flags the one
// whose key sorts last is reported (`missing_order`).
namespace internal::jsonx {

JSONX_RECORD_FORM(job::AnalysisToolContract, field("shell", &R::shell), field("list_files", &R::list_files),
                  field("glob_files", &R::glob_files), field("list_resources", &R::list_resources),
                  field("read_resource", &R::read_resource), field("runtime_context", &R::runtime_context),
                  field("list_worktrees", &R::list_worktrees), field("delegate_run", &R::delegate_run),
                  field("enter_worktree", &R::enter_worktree), field("exit_worktree", &R::exit_worktree),
                  field("read_files", &R::read_files), field("search_files", &R::search_files),
                  field("todo", &R::todo), field("file_write", &R::file_write),
                  field("patch_edit", &R::patch_edit), field("unlimited_ocr", &R::unlimited_ocr),
                  field("web_fetch", &R::web_fetch), field("web_search", &R::web_search));
// Every flag is required, so a contract must spell out all 18: {"shell":true} alone fails on
// web_search.
JSONX_MISSING_ORDER(job::AnalysisToolContract, "web_search", "web_fetch", "unlimited_ocr", "todo", "shell",
                    "search_files", "runtime_context", "read_resource", "read_files", "patch_edit",
                    "list_worktrees", "list_resources", "list_files", "glob_files", "file_write",
                    "exit_worktree", "enter_worktree", "delegate_run");

}  // namespace internal::jsonx

namespace job {

namespace {

namespace json = boost::json;

using Flag = bool AnalysisToolContract::*;

// Pairs a name handed out by enabled_tool_names with the flag that enables it. The name can differ
// from the field: shell is listed as execute_command, read_files as read_file.
struct Family {
  std::string_view key;  // JSON key and field name
  Flag flag;
};

// The order tool names are listed in, with the tool each family enables.
constexpr std::array<Family, 18> kToolNames{{
    {"execute_command", &AnalysisToolContract::shell},
    {"list_files", &AnalysisToolContract::list_files},
    {"glob_files", &AnalysisToolContract::glob_files},
    {"list_resources", &AnalysisToolContract::list_resources},
    {"read_resource", &AnalysisToolContract::read_resource},
    {"runtime_context", &AnalysisToolContract::runtime_context},
    {"list_worktrees", &AnalysisToolContract::list_worktrees},
    {"delegate_run", &AnalysisToolContract::delegate_run},
    {"enter_worktree", &AnalysisToolContract::enter_worktree},
    {"exit_worktree", &AnalysisToolContract::exit_worktree},
    {"read_file", &AnalysisToolContract::read_files},
    {"todo", &AnalysisToolContract::todo},
    {"search_files", &AnalysisToolContract::search_files},
    {"web_search", &AnalysisToolContract::web_search},
    {"web_fetch", &AnalysisToolContract::web_fetch},
    {"unlimited_ocr", &AnalysisToolContract::unlimited_ocr},
    {"file_write", &AnalysisToolContract::file_write},
    {"patch_edit", &AnalysisToolContract::patch_edit},
}};

// Looks up the word stored under `key` in a fixed table and keeps `current` when there is no
// metadata, no such string or no matching word. Matching is exact after trimming, so "Full" does
// not match "full" and changes nothing.
template <class E, std::size_t N>
E override_enum(E current, const std::optional<json::value>& override_value,
                const std::array<std::pair<std::string_view, E>, N>& words, std::string_view key) {
  if (!override_value) return current;
  std::optional<std::string> word = role_runtime_string(*override_value, key);
  if (!word) return current;
  for (const auto& [text, value] : words)
    if (*word == text) return value;
  return current;
}

}  // namespace

JSONX_RECORD_CODECS(AnalysisToolContract)

AnalysisToolContract default_analysis_tool_contract(bool enable_tools) {
  if (!enable_tools) return {};
  // Even with tools enabled, runtime_context, the three worktree tools, web_fetch and web_search
  // start off; a step gets them by supplying its own contract in the metadata.
  return AnalysisToolContract{.shell = true,
                              .list_files = true,
                              .glob_files = true,
                              .list_resources = true,
                              .read_resource = true,
                              .runtime_context = false,
                              .list_worktrees = false,
                              .delegate_run = true,
                              .enter_worktree = false,
                              .exit_worktree = false,
                              .read_files = true,
                              .search_files = true,
                              .todo = true,
                              .file_write = true,
                              .patch_edit = true,
                              .unlimited_ocr = true,
                              .web_fetch = false,
                              .web_search = false};
}

// A contract in the metadata replaces the defaults as a whole and wins even when enable_tools is
// false. config.web_search is not consulted here; it travels as a request field of its own.
AnalysisToolContract analysis_tool_contract(const AnalysisStepConfig& config) {
  if (std::optional<json::value> found = metadata_with_step_metadata(config.metadata, "tool_contract")) {
    try {
      // Decoding is all or nothing: one missing flag, or one that is not a boolean, discards the
      // whole contract. Exceptions other than DecodeError still reach the caller.
      return AnalysisToolContract::from_json(*found);
    } catch (const platform::json::DecodeError&) {
      // An ill-formed contract is ignored; the default applies.
    }
  }
  return default_analysis_tool_contract(config.enable_tools);
}

std::vector<std::string> enabled_tool_names(const AnalysisToolContract& contract) {
  std::vector<std::string> out;
  for (const auto& f : kToolNames)
    if (contract.*f.flag) out.emplace_back(f.key);
  return out;
}

// The override tables further down use other spellings than these writers, "planner_only" for
// "PlannerOnly" and "none" for "Disabled", so the two sets have to be maintained separately.
json::value to_json(RolePlanningLayer v) {
  switch (v) {
    case RolePlanningLayer::Strategic:
      return "Strategic";
    case RolePlanningLayer::Domain:
      return "Domain";
    case RolePlanningLayer::Execution:
      return "Execution";
  }
  return "Execution";
}

json::value to_json(RoleRuntimeMode v) {
  return v == RoleRuntimeMode::PlannerOnly ? "PlannerOnly" : "Executor";
}

json::value to_json(RoleToolAccess v) {
  switch (v) {
    case RoleToolAccess::Disabled:
      return "Disabled";
    case RoleToolAccess::Limited:
      return "Limited";
    case RoleToolAccess::Full:
      return "Full";
  }
  return "Full";
}

json::value to_json(RoleMemoryScope v) {
  switch (v) {
    case RoleMemoryScope::Step:
      return "Step";
    case RoleMemoryScope::Workspace:
      return "Workspace";
    case RoleMemoryScope::Domain:
      return "Domain";
    case RoleMemoryScope::Global:
      return "Global";
  }
  return "Workspace";
}

json::value RoleRuntimeContract::to_json() const {
  json::object out;
  out["role_id"] = role_id;
  // The job:: qualifier is needed: inside the class the plain name finds the member to_json, which
  // takes no argument and hides the free overloads.
  out["planning_layer"] = job::to_json(planning_layer);
  out["runtime_mode"] = job::to_json(runtime_mode);
  out["tool_access"] = job::to_json(tool_access);
  out["memory_scope"] = job::to_json(memory_scope);
  out["allow_delegate"] = allow_delegate;
  out["allow_workspace_write"] = allow_workspace_write;
  out["allow_execution_tools"] = allow_execution_tools;
  if (output_contract) out["output_contract"] = *output_contract;
  out["metadata"] = metadata;
  return out;
}

// Combines each flag with the role's permission by logical and, so a role can take tools away but
// never add one; without a role the contract is unchanged. The default contract under a "lead"
// role, for example, drops from twelve tools to eight: shell, unlimited_ocr, file_write and
// patch_edit go.
AnalysisToolContract constrain_tool_contract_for_role(const AnalysisToolContract& contract,
                                                      const std::optional<RoleRuntimeContract>& role) {
  if (!role) return contract;
  // Each level includes the one before: writing needs execution, which needs full access.
  // allow_workspace_write without allow_execution_tools therefore leaves file_write and patch_edit
  // off.
  const bool any = role->tool_access != RoleToolAccess::Disabled;
  const bool full = role->tool_access == RoleToolAccess::Full;
  const bool execution = full && role->allow_execution_tools;
  const bool writing = execution && role->allow_workspace_write;
  AnalysisToolContract out = contract;
  for (Flag f : {&AnalysisToolContract::list_files, &AnalysisToolContract::glob_files,
                 &AnalysisToolContract::list_resources, &AnalysisToolContract::read_resource,
                 &AnalysisToolContract::runtime_context, &AnalysisToolContract::read_files,
                 &AnalysisToolContract::search_files, &AnalysisToolContract::todo})
    out.*f = out.*f && any;
  // Delegation has its own switch and does not need full access, which lets a planner with Limited
  // access still hand work on.
  out.delegate_run = out.delegate_run && any && role->allow_delegate;
  for (Flag f : {&AnalysisToolContract::shell, &AnalysisToolContract::list_worktrees,
                 &AnalysisToolContract::enter_worktree, &AnalysisToolContract::exit_worktree,
                 &AnalysisToolContract::unlimited_ocr, &AnalysisToolContract::web_fetch,
                 &AnalysisToolContract::web_search})
    out.*f = out.*f && execution;
  out.file_write = out.file_write && writing;
  out.patch_edit = out.patch_edit && writing;
  return out;
}

// Starts from the type's defaults and changes them for four known ids. The id is trimmed and
// lowercased first, so "Lead" is handled as "lead"; a missing one becomes "worker", while a
// present but empty one stays empty. Any unlisted id, "worker" included, keeps the defaults.
RoleRuntimeContract default_role_runtime_contract(const std::optional<std::string>& role_id,
                                                  const json::value& profile_metadata) {
  const std::string id = internal::text::ascii_lower(trim_job_text(role_id.value_or("worker")));
  RoleRuntimeContract c;
  c.role_id = id;
  c.metadata = profile_metadata;
  // Shared by the planning roles, which differ just in layer and memory scope. They may delegate
  // but neither write nor execute.
  auto planner = [&](RolePlanningLayer layer, RoleMemoryScope scope) {
    c.planning_layer = layer;
    c.runtime_mode = RoleRuntimeMode::PlannerOnly;
    c.tool_access = RoleToolAccess::Limited;
    c.memory_scope = scope;
    c.allow_delegate = true;
    c.allow_workspace_write = false;
    c.allow_execution_tools = false;
  };
  if (id == "controller" || id == "lead") {
    planner(RolePlanningLayer::Domain, RoleMemoryScope::Domain);
  } else if (id == "mayor") {
    planner(RolePlanningLayer::Strategic, RoleMemoryScope::Global);
  } else if (id == "robot") {
    // Unlike the planners, robot leaves runtime_mode and allow_delegate at the type's defaults and
    // names an output contract.
    c.planning_layer = RolePlanningLayer::Domain;
    c.tool_access = RoleToolAccess::Limited;
    c.memory_scope = RoleMemoryScope::Domain;
    c.allow_workspace_write = false;
    c.allow_execution_tools = false;
    c.output_contract = "robot.routine.run.v1";
  }
  return c;
}

std::optional<json::value> role_runtime_metadata(const json::value& v) {
  return metadata_with_step_metadata(v, "role_runtime");
}

// Merges the role_runtime parts with the higher one winning key by key. The merge is shallow:
// {"role_id":"a","tool_access":"full"} under {"tool_access":"none"} gives role_id "a" and
// tool_access "none", while a nested object would be replaced whole.
std::optional<json::value> merged_role_runtime_metadata(const json::value& lower, const json::value& higher) {
  std::optional<json::value> low = role_runtime_metadata(lower);
  std::optional<json::value> high = role_runtime_metadata(higher);
  if (!low) return high;
  if (!high) return low;
  // Merging by key needs two objects; otherwise the higher value is returned alone and the lower
  // one is dropped.
  if (!low->is_object() || !high->is_object()) return high;
  json::object merged = low->get_object();
  for (const auto& [key, value] : high->get_object()) merged[key] = value;
  return json::value(std::move(merged));
}

// Yields nothing when `v` is not an object or the member is absent or not a string. A string that
// is blank after trimming still counts as present, so as an override it replaces the earlier text.
std::optional<std::string> role_runtime_string(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (!o) return std::nullopt;
  const json::value* member = o->if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(trim_job_text(member->get_string()));
}

std::optional<bool> role_runtime_bool(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (!o) return std::nullopt;
  const json::value* member = o->if_contains(key);
  if (!member || !member->is_bool()) return std::nullopt;
  return member->get_bool();
}

RolePlanningLayer override_planning_layer(RolePlanningLayer current,
                                          const std::optional<json::value>& override_value) {
  static constexpr std::array<std::pair<std::string_view, RolePlanningLayer>, 3> kWords{{
      {"strategic", RolePlanningLayer::Strategic},
      {"domain", RolePlanningLayer::Domain},
      {"execution", RolePlanningLayer::Execution},
  }};
  return override_enum(current, override_value, kWords, "planning_layer");
}

RoleRuntimeMode override_runtime_mode(RoleRuntimeMode current,
                                      const std::optional<json::value>& override_value) {
  static constexpr std::array<std::pair<std::string_view, RoleRuntimeMode>, 2> kWords{{
      {"planner_only", RoleRuntimeMode::PlannerOnly},
      {"executor", RoleRuntimeMode::Executor},
  }};
  return override_enum(current, override_value, kWords, "runtime_mode");
}

RoleToolAccess override_tool_access(RoleToolAccess current,
                                    const std::optional<json::value>& override_value) {
  static constexpr std::array<std::pair<std::string_view, RoleToolAccess>, 3> kWords{{
      {"none", RoleToolAccess::Disabled},
      {"limited", RoleToolAccess::Limited},
      {"full", RoleToolAccess::Full},
  }};
  return override_enum(current, override_value, kWords, "tool_access");
}

RoleMemoryScope override_memory_scope(RoleMemoryScope current,
                                      const std::optional<json::value>& override_value) {
  static constexpr std::array<std::pair<std::string_view, RoleMemoryScope>, 4> kWords{{
      {"step", RoleMemoryScope::Step},
      {"workspace", RoleMemoryScope::Workspace},
      {"domain", RoleMemoryScope::Domain},
      {"global", RoleMemoryScope::Global},
  }};
  return override_enum(current, override_value, kWords, "memory_scope");
}

// Applies three layers, later ones winning: built-in role settings, profile metadata, step
// metadata. Fields the metadata does not mention keep their built-in value.
RoleRuntimeContract resolve_role_runtime_contract(const std::optional<std::string>& role_id,
                                                  const json::value& profile_metadata,
                                                  const json::value& step_metadata) {
  RoleRuntimeContract c = default_role_runtime_contract(role_id, profile_metadata);
  const std::optional<json::value> o = merged_role_runtime_metadata(profile_metadata, step_metadata);
  if (!o) return c;
  if (auto v = role_runtime_string(*o, "output_contract")) c.output_contract = std::move(*v);
  // Only the label changes. The built-in settings were already chosen from the `role_id` argument,
  // so a metadata role_id of "mayor" does not bring in the mayor's settings, and its letter case
  // is kept.
  if (auto v = role_runtime_string(*o, "role_id")) c.role_id = std::move(*v);
  c.planning_layer = override_planning_layer(c.planning_layer, o);
  c.runtime_mode = override_runtime_mode(c.runtime_mode, o);
  c.tool_access = override_tool_access(c.tool_access, o);
  c.memory_scope = override_memory_scope(c.memory_scope, o);
  if (auto v = role_runtime_bool(*o, "allow_delegate")) c.allow_delegate = *v;
  if (auto v = role_runtime_bool(*o, "allow_workspace_write")) c.allow_workspace_write = *v;
  if (auto v = role_runtime_bool(*o, "allow_execution_tools")) c.allow_execution_tools = *v;
  // Replaces the whole profile metadata stored at the start, so with overrides present the
  // contract carries just the merged role_runtime value.
  c.metadata = *o;
  return c;
}

}  // namespace job
