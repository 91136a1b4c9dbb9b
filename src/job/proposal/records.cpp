/*
 * Maps proposals, their steps and the status word to and from JSON through tables rather than
 * hand-written code. Each table pairs a key with the struct member behind it, and the codec lines
 * near the end connect those tables to the to_json and from_json declared in the header. A
 * proposal decodes its status through the status functions and its steps through the array
 * function, so an error inside either carries the path of the enclosing key. Both status
 * directions read one word list, which keeps written and accepted words in step.
 */
#include "job/proposal/records.hpp"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/jsonx/record.hpp"
#include "job/store/record_reader.hpp"

namespace job {

namespace {

// The status words; the decoder's texts (misspelling of "deserializing" included) are the system's
// established output, which clients match on.
constexpr std::array<std::pair<std::string_view, JobProposalStatus>, 3> kStatuses = {
    {{"Draft", JobProposalStatus::Draft},
     {"Confirmed", JobProposalStatus::Confirmed},
     {"Rejected", JobProposalStatus::Rejected}}};

}  // namespace

std::string_view job_proposal_status_name(JobProposalStatus status) {
  return internal::jsonx::enum_word(status, kStatuses);
}

boost::json::value job_proposal_status_to_json(JobProposalStatus status) {
  return boost::json::string(job_proposal_status_name(status));
}

// Matching is exact: "Draft" decodes but "draft" is refused. For an array such as ["Rejected",1]
// the first element decides and the rest is ignored.
JobProposalStatus job_proposal_status_from_json(const boost::json::value& v, const JsonPath& path) {
  return internal::jsonx::enum_from_words(v, path, "JobProposalStatus", kStatuses);
}

}  // namespace job

// The proposal records' JSON forms, members in write order; `missing_order` is the order in which a missing
// required member is reported.
namespace internal::jsonx {

JSONX_RECORD_FORM(job::JobProposalStep, field("id", &R::id), field("title", &R::title),
                  field("prompt", &R::prompt), field("kind", &R::kind), field("metadata", &R::metadata),
                  field("child_profile", &R::child_profile), field("execution_mode", &R::execution_mode),
                  field("execution_target", &R::execution_target),
                  field("include_parent_outputs", &R::include_parent_outputs),
                  field("max_depth", &R::max_depth));
// Differs from the write order on purpose of the reported error: {"id":"a"} lacks four required
// keys and the error names title, the first of them here. Optional keys are not listed, since
// their absence is no error.
JSONX_MISSING_ORDER(job::JobProposalStep, "title", "prompt", "metadata", "kind", "id");

JSONX_RECORD_FORM(
    job::JobProposal, field("id", &R::id), field("title", &R::title), field("request_text", &R::request_text),
    field("summary", &R::summary), field("revision_history", &R::revision_history),
    field("suggested_family", &R::suggested_family), field("profile_id", &R::profile_id),
    field("profile_role", &R::profile_role), field("profile_metadata", &R::profile_metadata),
    field<Via<job::job_proposal_status_to_json, job::job_proposal_status_from_json>>("status", &R::status),
    field("steps", &R::steps), field("tags", &R::tags), field("channel_id", &R::channel_id),
    field("account_id", &R::account_id), field("recipient", &R::recipient), field("thread_id", &R::thread_id),
    field("presented_message_id", &R::presented_message_id), field("job_id", &R::job_id),
    field("workflow_id", &R::workflow_id), field("last_run_id", &R::last_run_id),
    field("created_at", &R::created_at), field("updated_at", &R::updated_at));
// With {"id":"x"} ten of these eleven keys are missing and updated_at is the one reported, so
// reordering this list changes error texts.
JSONX_MISSING_ORDER(job::JobProposal, "updated_at", "title", "tags", "summary", "steps", "status",
                    "revision_history", "request_text", "profile_metadata", "id", "created_at");

}  // namespace internal::jsonx

namespace job {

JSONX_RECORD_CODECS(JobProposalStep)

std::vector<JobProposalStep> job_proposal_steps_from_json(const boost::json::value& v, const JsonPath& path) {
  return internal::jsonx::decode_array<JobProposalStep>(v, path);
}

boost::json::value job_proposal_steps_to_json(const std::vector<JobProposalStep>& steps) {
  return records_to_json(steps);
}

JSONX_RECORD_CODECS(JobProposal)

}  // namespace job
