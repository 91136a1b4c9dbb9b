#pragma once
// Job proposals: the reviewable plan made from a chat request before anything runs, its planned steps and
// its status. The JSON form below is the only serialised form of a proposal (the store's
// job_proposals.json, plan-mode state and the job UI all embed it).
//
// JSON forms. JobProposal and JobProposalStep: keys in declaration order, optional fields only when present
// (never null); a present optional key must hold its type (null is refused). JobProposalStatus: the case
// name as a string, or an array whose first element is that string.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/store/record_reader.hpp"
#include "job/time.hpp"

namespace job {

enum class JobProposalStatus : std::uint8_t { Draft, Confirmed, Rejected };

std::string_view job_proposal_status_name(JobProposalStatus status);
boost::json::value job_proposal_status_to_json(JobProposalStatus status);
JobProposalStatus job_proposal_status_from_json(const boost::json::value& v, const JsonPath& path = {});

struct JobProposalStep {
  std::string id;
  std::string title;
  std::string prompt;
  std::string kind;             // "job.analysis", "job.delegate", ...
  boost::json::value metadata;  // step options, stored unchanged
  std::optional<std::string> child_profile;
  std::optional<std::string> execution_mode;
  std::optional<std::string> execution_target;
  std::optional<bool> include_parent_outputs;
  std::optional<std::int32_t> max_depth;

  boost::json::value to_json() const;
  // Missing-key order: title, prompt, metadata, kind, id.
  static JobProposalStep from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const JobProposalStep&, const JobProposalStep&) = default;
};

struct JobProposal {
  static constexpr std::string_view type_name = "JobProposal";

  std::string id;
  std::string title;
  std::string request_text;
  std::string summary;
  std::vector<std::string> revision_history;
  std::optional<std::string> suggested_family;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_role;
  boost::json::value profile_metadata = boost::json::object();
  JobProposalStatus status = JobProposalStatus::Draft;
  std::vector<JobProposalStep> steps;
  std::vector<std::string> tags;
  std::optional<std::string> channel_id;
  std::optional<std::string> account_id;
  std::optional<std::string> recipient;
  std::optional<std::string> thread_id;
  std::optional<std::string> presented_message_id;
  std::optional<std::string> job_id;
  std::optional<std::string> workflow_id;
  std::optional<std::string> last_run_id;
  JobTime created_at = 0;
  JobTime updated_at = 0;

  std::string store_key() const { return id; }
  boost::json::value to_json() const;
  // Missing-key order: updated_at, title, tags, summary, steps, status, revision_history, request_text,
  // profile_metadata, id, created_at.
  static JobProposal from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const JobProposal&, const JobProposal&) = default;
};

// The job store's map key of a proposal.
inline std::string store_key(const JobProposal& p) { return p.id; }

// A JSON array of steps, element by element; the first failing element aborts with its error.
std::vector<JobProposalStep> job_proposal_steps_from_json(const boost::json::value& v, const JsonPath& path);
boost::json::value job_proposal_steps_to_json(const std::vector<JobProposalStep>& steps);

}  // namespace job

namespace internal::jsonx {
template <>
struct Decoder<job::JobProposalStatus> {
  static job::JobProposalStatus decode(const boost::json::value& v, const Path& path) {
    return job::job_proposal_status_from_json(v, path);
  }
};
template <>
struct Decoder<std::vector<job::JobProposalStep>> {
  static std::vector<job::JobProposalStep> decode(const boost::json::value& v, const Path& path) {
    return job::job_proposal_steps_from_json(v, path);
  }
};
}  // namespace internal::jsonx
