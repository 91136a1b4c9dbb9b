#pragma once
// Job profiles: named presets for a recurring kind of job request in one workspace, written by users in
// <workspace>/tarnwick.jobs.json under "jobs" -> "profiles" (member name = profile id). A profile whose
// match rules accept a request reshapes the proposal: its step templates replace the planned steps and
// its family, id, role, metadata and tags are written into it. The file is read anew on every call
// through the bounded record-file reader; a missing, unreadable, oversized or malformed file, or one of
// another shape, means no profiles, never an error. Profile steps are written by the workspace's owner, so
// their metadata is kept whole (a "provider_command" included).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/proposal/records.hpp"
#include "platform/loop/async.hpp"

namespace job {

struct JobProfileMatchRules {
  std::optional<std::vector<std::string>> any;
  std::optional<std::vector<std::string>> all;
  friend bool operator==(const JobProfileMatchRules&, const JobProfileMatchRules&) = default;
};

struct JobProfileStep {
  std::string id;
  std::string title;
  std::string kind;
  std::optional<std::string> prompt_template;   // steps of every kind but "job.delegate"
  std::optional<std::string> request_template;  // "job.delegate" steps
  std::optional<std::string> child_profile;
  std::optional<std::string> execution_mode;
  std::optional<std::string> execution_target;
  std::optional<bool> include_parent_outputs;
  std::optional<std::int32_t> max_depth;
  std::optional<boost::json::value> metadata;
  friend bool operator==(const JobProfileStep&, const JobProfileStep&) = default;
};

struct JobProfilePayload {
  std::optional<std::string> family;
  std::optional<std::string> label;
  std::optional<std::string> role;
  std::optional<std::int32_t> priority;
  std::optional<std::vector<std::string>> tags;
  std::optional<JobProfileMatchRules> match_rules;
  std::optional<std::vector<JobProfileStep>> steps;
  std::optional<boost::json::value> metadata;
};

struct JobProfile {
  std::string id;
  std::string family;
  std::optional<std::string> label;
  std::optional<std::string> role;
  std::int32_t priority = 0;
  std::vector<std::string> tags;
  std::optional<JobProfileMatchRules> match_rules;
  std::vector<JobProfileStep> steps;
  boost::json::value metadata = boost::json::object();
  friend bool operator==(const JobProfile&, const JobProfile&) = default;
};

std::vector<std::string> job_profile_config_path_candidates(std::string_view workspace_root);
platform::Task<std::optional<boost::json::value>> load_job_profiles_json(std::string workspace_root);
std::optional<std::vector<std::string>> parse_string_array(const boost::json::value& v);
std::optional<JobProfileMatchRules> parse_job_profile_match_rules(const boost::json::value& v);
std::optional<std::vector<JobProfileStep>> parse_job_profile_steps(const boost::json::value& v);
std::optional<JobProfilePayload> payload_from_raw_profile(const boost::json::value& v);
std::vector<JobProfile> configured_job_profiles(const std::optional<boost::json::value>& file);
std::vector<JobProfile> builtin_job_profiles();
std::vector<JobProfile> append_missing_builtin_profiles(std::vector<JobProfile> profiles);
platform::Task<std::vector<JobProfile>> list_job_profiles(std::string workspace_root);
// The first profile whose id or family equals the trimmed name; none for a blank name (no file read).
platform::Task<std::optional<JobProfile>> load_job_profile(std::string workspace_root, std::string name);

std::string normalized_profile_term(std::string_view term);
bool contains_all_terms(std::string_view lowered, const std::vector<std::string>& terms);
bool contains_any_term(std::string_view lowered, const std::vector<std::string>& terms);
bool profile_matches_request(const JobProfile& profile, std::string_view request_text);
// ${request}, ${proposal.id}, ${proposal.title}, ${proposal.summary}, ${family}, ${workspace}, in that order.
std::string render_profile_step_template(std::string_view text, const JobProposal& proposal,
                                         std::string_view family, std::string_view workspace);

// The family of the highest-priority matching profile (the earliest on equal priority), or none.
platform::Task<std::optional<std::string>> suggest_job_profile_family(std::string request_text,
                                                                      std::string workspace_root);
platform::Task<JobProposal> apply_named_job_profile(JobProposal proposal, std::string workspace_root,
                                                    std::string workspace, std::optional<std::string> name);
platform::Task<JobProposal> maybe_apply_job_profile(JobProposal proposal, std::string workspace_root,
                                                    std::string workspace);

std::optional<std::string> proposal_profile_metadata_string(const JobProposal& proposal,
                                                            const std::vector<std::string>& keys);
std::string proposal_family(const JobProposal& proposal);

}  // namespace job
