#pragma once
// Controller decisions from step outputs: where a job definition keeps its controller policy, what the
// policy says (acceptance source, verdict aliases, allowed verdicts, result schema, the keys of a
// next-iteration request), how a decision is found in a step's output, and the ids and metadata of the
// records a decision writes. Pure; malformed input gives absent values, never an error.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/store/records.hpp"
#include "platform/json/value.hpp"

namespace job {

// The config's "controller_policy" (any type), else that of its "profile_metadata" object.
std::optional<boost::json::value> controller_policy_metadata(const JobDefinition& definition);
std::optional<std::string> controller_acceptance_source(const JobDefinition& definition);
// False only for the acceptance sources "child_output", "manual", "disabled" and "none" (exact).
bool controller_accepts_step_output(const JobDefinition& definition);
std::optional<std::string> controller_result_schema(const JobDefinition& definition);
// Alias to verdict, both trimmed and lower-cased.
std::map<std::string, std::string> controller_verdict_aliases(const JobDefinition& definition);
// String elements trimmed and lower-cased, in order.
std::vector<std::string> controller_allowed_verdicts(const JobDefinition& definition);
// The key a next-iteration request carries `field` under (trimmed), else `default_key`.
std::string controller_next_iteration_field(const JobDefinition& definition, std::string_view field,
                                            std::string_view default_key);

// The output's "controller_decision" (any type), else the output itself when one of "verdict", "decision",
// "status", "action" is a string.
std::optional<boost::json::value> decision_payload_from_output(const boost::json::value& output);
std::optional<std::string> decision_verdict(const boost::json::value& payload);
std::optional<std::string> decision_reason(const boost::json::value& payload);
std::optional<std::string> decision_next_action(const boost::json::value& payload);

// The verdict trimmed, lower-cased and aliased, and a warning when the allowed list is not empty and lacks
// it.
std::pair<std::string, std::optional<std::string>> normalized_verdict(const JobDefinition& definition,
                                                                      std::string_view verdict);

// "<run>:decision:<step>".
std::string controller_decision_id(std::string_view run_id, std::string_view step_id);
// The request id trimmed when not blank, else "<run>:iter:<step>:next".
std::string controller_next_iteration_id(std::string_view run_id, std::string_view step_id,
                                         const std::optional<std::string>& request_id);
// "<run>:edge:<step>:<next iteration>".
std::string next_edge_id(std::string_view run_id, std::string_view step_id,
                         std::string_view next_iteration_id);

// {"result_schema":..,"payload":metadata} when a schema is given, else the metadata unchanged.
boost::json::value decision_metadata_with_schema(boost::json::value metadata,
                                                 const std::optional<std::string>& schema);
// {"warning":..,"payload":metadata} when a warning is given, else the metadata unchanged.
boost::json::value decision_metadata_with_warning(boost::json::value metadata,
                                                  const std::optional<std::string>& warning);

}  // namespace job
