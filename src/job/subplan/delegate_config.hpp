#pragma once
// The configuration of a "job.delegate" step (stored as the step's config JSON) and the policies a
// delegate step hands down to the child proposal it plans: the missing-input flags and the execution
// override (profile_metadata.execution.mode/target). Also the helpers that add one delegated provider
// extension step to a compiled job.
//
// JSON form, keys in this order: "request_text" (required string), "cwd", "home", "child_profile",
// "execution_mode", "execution_target" (optional strings, left out when absent; null is refused),
// "include_parent_outputs" (required boolean), "max_depth" (required number, truncated toward zero, within
// the 32-bit range). Unknown keys are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "job/engine/engine.hpp"
#include "job/proposal/records.hpp"
#include "job/store/record_reader.hpp"
#include "platform/json/value.hpp"

namespace job {

class SystemStore;

inline constexpr std::int32_t kDefaultSubjobMaxDepth = 2;

struct SubjobStepConfig {
  std::string request_text;
  std::optional<std::string> cwd{};
  std::optional<std::string> home{};
  std::optional<std::string> child_profile{};
  std::optional<std::string> execution_mode{};
  std::optional<std::string> execution_target{};
  bool include_parent_outputs = true;
  std::int32_t max_depth = kDefaultSubjobMaxDepth;

  // The defaults of the fields after request_text are those above; designated initialisers name the rest.
  static SubjobStepConfig make(std::string request_text) { return SubjobStepConfig{std::move(request_text)}; }

  boost::json::value to_json() const;
  // Missing-key order: request_text, max_depth, include_parent_outputs.
  static SubjobStepConfig from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const SubjobStepConfig&, const SubjobStepConfig&) = default;
};

struct MissingInputPolicy {
  std::optional<bool> disable_waiting_for_input;
  std::optional<bool> best_effort_on_missing_input;
  friend bool operator==(const MissingInputPolicy&, const MissingInputPolicy&) = default;
};

struct ExecutionOverride {
  std::optional<std::string> mode;
  std::optional<std::string> target;
  friend bool operator==(const ExecutionOverride&, const ExecutionOverride&) = default;
};

// Each flag from the step config (nested lookup, booleans only), else from the run's job config.
MissingInputPolicy inherited_missing_input_policy(const WorkflowStepContext& context,
                                                  const SystemStore& store);
// The flags that are present merged into every step's metadata and the profile metadata.
JobProposal proposal_with_missing_input_policy(const JobProposal& proposal, MissingInputPolicy policy);
// For a provider execution mode of the config, the child's own profile_metadata.execution values (trimmed)
// win over the config's; otherwise the config's mode and target.
ExecutionOverride proposal_execution_override(const JobProposal& proposal, const SubjobStepConfig& config);
// Writes the trimmed, non-empty mode and target into profile_metadata.execution.
JobProposal proposal_with_execution_override(const JobProposal& proposal, const ExecutionOverride& override_);

bool provider_delegate_enabled(const JobProposal& proposal, std::string_view family);
std::string provider_delegate_prompt(const JobProposal& proposal);
std::string provider_delegate_mode(const JobProposal& proposal);
std::optional<std::string> provider_delegate_target(const JobProposal& proposal);

}  // namespace job
