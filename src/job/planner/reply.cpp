/*
 * Turns a planner's free-form reply into a proposal and judges whether the plan is too coarse. The
 * reply is parsed into a payload first; the checks and the proposal builder then work on that
 * payload, and both take their steps from normalized_plan_steps, so a plan is judged by the steps
 * it would end up with. The functions share no state. A failed plan is reported through the
 * proposal's summary.
 */
#include "job/planner/reply.hpp"

#include <array>

#include "job/answer_json.hpp"
#include "job/memory/service.hpp"
#include "job/proposal/identity.hpp"
#include "platform/text/utf.hpp"

namespace job {

namespace {

std::string lowered_trimmed(std::string_view text) { return lower_ascii(platform::utf::trim_blanks(text)); }

bool one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  for (auto option : options)
    if (text == option) return true;
  return false;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::optional<ProposalPlanPayload> maybe_parse_payload(std::string_view reply) {
  auto object = leading_json_object(reply);
  if (!object) return std::nullopt;
  // A payload of the wrong shape, such as steps given as a string, ends like a reply without JSON:
  // the caller gets nullopt and can't tell the two apart.
  try {
    return ProposalPlanPayload::from_json(*object);
  } catch (const platform::json::DecodeError&) {
    return std::nullopt;
  }
}

JobProposal proposal_payload_to_proposal(std::string id, std::string request_text,
                                         const ProposalPlanPayload& payload, JobTime now,
                                         std::optional<std::string> channel_id,
                                         std::optional<std::string> account_id,
                                         std::optional<std::string> recipient,
                                         std::optional<std::string> thread_id,
                                         const std::optional<JobProposal>& base) {
  // With a base, the id and the channel, account, recipient and thread arguments are ignored and
  // the base's values stay. The request text is passed on without a move because it is needed
  // again below.
  JobProposal p = base
                      ? *base
                      : draft_job_proposal(std::move(id), request_text, now, std::move(channel_id),
                                           std::move(account_id), std::move(recipient), std::move(thread_id));
  if (payload.title) p.title = compact_title(*payload.title);
  if (payload.summary) p.summary = std::string(platform::utf::trim_blanks(*payload.summary));
  p.status = JobProposalStatus::Draft;
  // Steps are replaced even when the payload has none, and this must run before request_text is
  // moved away.
  p.steps = normalized_plan_steps(payload, request_text);
  if (payload.tags) p.tags = *payload.tags;
  p.request_text = std::move(request_text);
  p.updated_at = now;
  return p;
}

JobProposal proposal_with_planner_diagnostic(JobProposal proposal, std::string_view reason,
                                             const std::optional<std::string>& preview) {
  std::string summary = "Planner fallback used: " + std::string(reason);
  if (preview && !platform::utf::is_blank(*preview)) {
    summary += ". Planner output preview: ";
    summary += compact_preview(*preview, 240);
  } else {
    summary += ".";
  }
  proposal.summary = std::move(summary);
  return proposal;
}

// Terms match inside words too: "reporter" counts because it contains "report".
bool request_prefers_multi_step_plan(std::string_view request_text) {
  const std::string lowered = lower_ascii(request_text);
  for (std::string_view term : {"calculate", "calculation", "estimation", "estimate", "analysis", "financial",
                                "business", "land acquisition", "report", "assessment"})
    if (contains(lowered, term)) return true;
  return false;
}

// Looks at the raw step, since a missing id must stay missing: it becomes "" here and fails the
// test, whereas normalising would number it "step_1".
bool is_generic_single_execute_plan(const ProposalPlanPayload& payload) {
  if (!payload.steps || payload.steps->size() != 1) return false;
  const auto& step = payload.steps->front();
  auto id = lowered_trimmed(step.id.value_or(""));
  auto title = lowered_trimmed(step.title);
  auto prompt = lowered_trimmed(step.prompt);
  return one_of(id, {"execute", "step_1"}) &&
         one_of(title, {"execute", "execute requested work", "do the work"}) &&
         (contains(prompt, "execute") || contains(prompt, "perform the requested job"));
}

bool is_under_decomposed_plan(const ProposalPlanPayload& payload, std::string_view request_text) {
  if (!request_prefers_multi_step_plan(request_text)) return false;
  auto plan = normalized_plan_steps(payload, request_text);
  if (plan.size() >= 2) return false;
  if (is_generic_single_execute_plan(payload)) return true;
  // Guards the front() calls below.
  if (plan.empty()) return false;
  auto title = lowered_trimmed(plan.front().title);
  auto prompt = lowered_trimmed(plan.front().prompt);
  // Wider than the generic test: the id plays no part and a title or a prompt phrase is enough, so
  // a lone "Analysis" step fails a report request while a lone "Gather" step passes.
  return one_of(title, {"execute", "execute requested work", "analysis", "do the work"}) ||
         contains(prompt, "perform the requested job directly") || contains(prompt, "execute requested work");
}

}  // namespace job
