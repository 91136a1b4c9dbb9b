#pragma once
// What an analysis step may do.
//
// The tool contract: one flag per agent tool family, resolved for a step from its configuration (the
// default for `enable_tools`, or a whole `tool_contract` object found in its metadata) and narrowed by the
// step's role before an agent is configured. `enabled_tool_names` lists the tools of a contract in the one
// fixed order that agents, the runtime context tool and the tool-call journal report.
//
// The role runtime contract: the planning layer, runtime mode, tool access, memory scope and allow flags of
// the role a job's analysis steps play, from built-in per-role defaults ("controller", "mayor", "lead",
// "robot", anything else an ordinary worker) with `role_runtime` overrides of the profile metadata and, over
// those, of the step metadata.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/analysis/config.hpp"
#include "job/store/record_reader.hpp"
#include "platform/json/value.hpp"

namespace job {

struct AnalysisToolContract {
  bool shell = false;
  bool list_files = false;
  bool glob_files = false;
  bool list_resources = false;
  bool read_resource = false;
  bool runtime_context = false;
  bool list_worktrees = false;
  bool delegate_run = false;
  bool enter_worktree = false;
  bool exit_worktree = false;
  bool read_files = false;
  bool search_files = false;
  bool todo = false;
  bool file_write = false;
  bool patch_edit = false;
  bool unlimited_ocr = false;
  bool web_fetch = false;
  bool web_search = false;

  // Eighteen booleans, keys in field order.
  boost::json::value to_json() const;
  // Every key required; "Bool::from_json: expected boolean" at the first non-boolean in field order.
  static AnalysisToolContract from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const AnalysisToolContract&, const AnalysisToolContract&) = default;
};

// With tools: everything but runtime_context, the worktree tools and the web tools. Without: nothing.
AnalysisToolContract default_analysis_tool_contract(bool enable_tools);
// The metadata's `tool_contract` (searched through nested step metadata) when it decodes, else the default
// for the step's `enable_tools`.
AnalysisToolContract analysis_tool_contract(const AnalysisStepConfig& config);
// The enabled tools' names: "execute_command", "list_files", "glob_files", "list_resources",
// "read_resource", "runtime_context", "list_worktrees", "delegate_run", "enter_worktree", "exit_worktree",
// "read_file", "todo", "search_files", "web_search", "web_fetch", "unlimited_ocr", "file_write",
// "patch_edit" (in this order, the ones whose flag is set).
std::vector<std::string> enabled_tool_names(const AnalysisToolContract& contract);

enum class RolePlanningLayer { Strategic, Domain, Execution };
enum class RoleRuntimeMode { PlannerOnly, Executor };
enum class RoleToolAccess { Disabled, Limited, Full };
enum class RoleMemoryScope { Step, Workspace, Domain, Global };

boost::json::value to_json(RolePlanningLayer v);
boost::json::value to_json(RoleRuntimeMode v);
boost::json::value to_json(RoleToolAccess v);
boost::json::value to_json(RoleMemoryScope v);

struct RoleRuntimeContract {
  std::string role_id{};
  RolePlanningLayer planning_layer = RolePlanningLayer::Execution;
  RoleRuntimeMode runtime_mode = RoleRuntimeMode::Executor;
  RoleToolAccess tool_access = RoleToolAccess::Full;
  RoleMemoryScope memory_scope = RoleMemoryScope::Workspace;
  bool allow_delegate = false;
  bool allow_workspace_write = true;
  bool allow_execution_tools = true;
  std::optional<std::string> output_contract{};
  boost::json::value metadata = boost::json::object();

  // Keys in field order; the enumerations as their case names ("PlannerOnly"); output_contract only when
  // present.
  boost::json::value to_json() const;
  friend bool operator==(const RoleRuntimeContract&, const RoleRuntimeContract&) = default;
};

// The narrowed contract: what the role's tool access and allow flags leave of `contract`; the contract
// itself without a role. A condition only ever clears a flag.
AnalysisToolContract constrain_tool_contract_for_role(const AnalysisToolContract& contract,
                                                      const std::optional<RoleRuntimeContract>& role);

// The built-in contract of the role id (none: "worker"), trimmed and lower-cased; carries the profile
// metadata.
RoleRuntimeContract default_role_runtime_contract(const std::optional<std::string>& role_id,
                                                  const boost::json::value& profile_metadata);
// The `role_runtime` value of `v`, searched through nested step metadata.
std::optional<boost::json::value> role_runtime_metadata(const boost::json::value& v);
// The `role_runtime` values of both merged, the higher one winning.
std::optional<boost::json::value> merged_role_runtime_metadata(const boost::json::value& lower,
                                                               const boost::json::value& higher);
// The trimmed string (possibly empty) or boolean at `key` of an object.
std::optional<std::string> role_runtime_string(const boost::json::value& v, std::string_view key);
std::optional<bool> role_runtime_bool(const boost::json::value& v, std::string_view key);

RolePlanningLayer override_planning_layer(RolePlanningLayer current,
                                          const std::optional<boost::json::value>& override_value);
RoleRuntimeMode override_runtime_mode(RoleRuntimeMode current,
                                      const std::optional<boost::json::value>& override_value);
RoleToolAccess override_tool_access(RoleToolAccess current,
                                    const std::optional<boost::json::value>& override_value);
RoleMemoryScope override_memory_scope(RoleMemoryScope current,
                                      const std::optional<boost::json::value>& override_value);

// The step's contract: the built-in one of the role, then the merged overrides (step over profile).
RoleRuntimeContract resolve_role_runtime_contract(const std::optional<std::string>& role_id,
                                                  const boost::json::value& profile_metadata,
                                                  const boost::json::value& step_metadata);

}  // namespace job
