/*
 * Turns a plan written by a model into job proposal steps, and builds the draft used when there is
 * no such plan. The from_json functions read the JSON into payloads and throw DecodeError, with
 * the path of the bad value, when something required is missing or has the wrong shape.
 * normalized_plan_steps then trims the texts, fills in ids and kinds, and copies metadata without
 * the system's command key. A payload without steps gets the single step of
 * generic_proposal_steps, which draft_job_proposal uses as well.
 */
#include "job/proposal/plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "job/memory/service.hpp"
#include "job/proposal/identity.hpp"
#include "job/store/record_reader.hpp"
#include "platform/text/utf.hpp"

namespace job {

using platform::json::DecodeError;

namespace {

// The tests compare these error texts word for word, so a change here has to be made there too.
constexpr std::string_view kStepPayloadObject = "ProposalPlanStepPayload: expected object";
constexpr std::string_view kMissingTitle = "ProposalPlanStepPayload: missing 'title'/'step'";
constexpr std::string_view kMissingPrompt =
    "ProposalPlanStepPayload: missing 'prompt'/'details'/'description'/'instruction'/'objective'/'step'";

// Returns a view into the argument, so callers copy it into a std::string before storing it.
std::string_view trim(std::string_view text) { return platform::utf::trim_blanks(text); }

// Null means the key is absent. A member whose value is JSON null still gives a pointer, which is
// how "metadata": null survives reading and writing.
const boost::json::value* member(const boost::json::object& o, std::string_view key) {
  return o.if_contains(key);
}

// Keeps blank and untrimmed strings as they are, unlike non_blank_string_or_none. The id, title
// and kind read this way are trimmed later, in normalized_plan_steps and its helpers.
std::optional<std::string> any_string(const boost::json::value* v) {
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

// Out-of-range numbers are pulled to the nearest int32 limit instead of being rejected: 3000000000
// becomes 2147483647. A value that is not a number, such as the string "3", counts as absent.
std::optional<std::int32_t> saturated_int32(const boost::json::value* v) {
  if (!v || !platform::json::is_number(*v)) return std::nullopt;
  if (v->is_int64()) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v->get_int64(), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  }
  // Handled apart from int64 because a value above the int64 maximum would turn negative if
  // converted. Only the upper limit matters for an unsigned number.
  if (v->is_uint64()) {
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(v->get_uint64(), std::numeric_limits<std::int32_t>::max()));
  }
  // Fractions and huge values end here: the tests expect 2 for 2.7 and 2147483647 for 1e12.
  return platform::json::to_int32(v->get_double());
}

std::vector<ProposalPlanStepPayload> step_payloads(const boost::json::value& v, const JsonPath& path) {
  return internal::jsonx::decode_array<ProposalPlanStepPayload>(v, path);
}

}  // namespace

std::optional<std::string> non_blank_string_or_none(const boost::json::value* v) {
  // A null pointer is accepted, so the result of member() can be passed straight in.
  if (!v || !v->is_string()) return std::nullopt;
  auto text = trim(v->get_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Entries that are not strings, or are blank, are skipped without an error: ["one","  ",3,"  two
// "] gives "one\ntwo".
std::optional<std::string> non_blank_string_array_lines(const boost::json::value* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::string out;
  bool any = false;
  for (const auto& element : v->get_array()) {
    auto line = non_blank_string_or_none(&element);
    if (!line) continue;
    if (any) out += '\n';
    out += *line;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// The title is settled before the prompt, so a step that lacks both reports the missing title.
ProposalPlanStepPayload ProposalPlanStepPayload::from_json(const boost::json::value& v,
                                                           const JsonPath& path) {
  const auto* o = v.if_object();
  if (!o) throw DecodeError(std::string(kStepPayloadObject), path);
  ProposalPlanStepPayload step;
  step.id = any_string(member(*o, "id"));
  // Any string counts as a title here, even an empty one, and then "step" is not consulted. The
  // alias itself has to be non-blank to be taken.
  if (auto title = any_string(member(*o, "title"))) {
    step.title = std::move(*title);
  } else if (const auto* alt = member(*o, "step");
             alt && alt->is_string() && !trim(alt->get_string()).empty()) {
    step.title = std::string(alt->get_string());
  } else {
    throw DecodeError(std::string(kMissingTitle), path);
  }
  // Sources are tried in a fixed order and the first usable one wins. "details" is tried twice, as
  // a string and then as an array of lines.
  std::optional<std::string> prompt = non_blank_string_or_none(member(*o, "prompt"));
  if (!prompt) prompt = non_blank_string_or_none(member(*o, "details"));
  if (!prompt) prompt = non_blank_string_array_lines(member(*o, "details"));
  // "step" closes the list, so {"step":"Fetch data"} alone is a complete step, with the same text
  // as title and prompt.
  for (std::string_view key : {"description", "instruction", "objective", "step"})
    if (!prompt) prompt = non_blank_string_or_none(member(*o, key));
  if (!prompt) throw DecodeError(std::string(kMissingPrompt), path);
  step.prompt = std::move(*prompt);
  step.kind = any_string(member(*o, "kind"));
  // Kept whatever its JSON type; step_metadata_with_aliases later reduces anything but an object
  // to {}.
  if (const auto* metadata = member(*o, "metadata")) step.metadata = owned_json(*metadata);
  step.child_profile = non_blank_string_or_none(member(*o, "child_profile"));
  step.execution_mode = non_blank_string_or_none(member(*o, "execution_mode"));
  step.execution_target = non_blank_string_or_none(member(*o, "execution_target"));
  // Only a real boolean is taken. "yes" leaves the field unset, which stays distinct from false.
  if (const auto* include = member(*o, "include_parent_outputs"); include && include->is_bool())
    step.include_parent_outputs = include->get_bool();
  step.max_depth = saturated_int32(member(*o, "max_depth"));
  return step;
}

// Unset fields are left out, not written as null. The order of these assignments is the member
// order of the text, which a test compares exactly.
boost::json::value ProposalPlanStepPayload::to_json() const {
  boost::json::object o;
  if (id) o["id"] = *id;
  o["title"] = title;
  o["prompt"] = prompt;
  if (kind) o["kind"] = *kind;
  if (metadata) o["metadata"] = *metadata;
  if (child_profile) o["child_profile"] = *child_profile;
  if (execution_mode) o["execution_mode"] = *execution_mode;
  if (execution_target) o["execution_target"] = *execution_target;
  if (include_parent_outputs) o["include_parent_outputs"] = *include_parent_outputs;
  if (max_depth) o["max_depth"] = *max_depth;
  return o;
}

ProposalPlanPayload ProposalPlanPayload::from_json(const boost::json::value& v, const JsonPath& path) {
  const auto* o = v.if_object();
  if (!o) throw DecodeError("ProposalPlanPayload: expected object", path);
  ProposalPlanPayload payload;
  payload.title = non_blank_string_or_none(member(*o, "title"));
  if (!payload.title) payload.title = non_blank_string_or_none(member(*o, "job"));
  // A blank "summary" does not end the search, so "overview" can still supply the text. Trimming
  // serves only the blank test; the stored text keeps its spaces.
  for (std::string_view key : {"summary", "overview"}) {
    const auto* s = member(*o, key);
    if (s && s->is_string() && !trim(s->get_string()).empty()) {
      payload.summary = std::string(s->get_string());
      break;
    }
  }
  // Stricter than the texts above: a value that is not an array, or an entry that is not a string,
  // fails the whole payload with a path such as /tags/1.
  if (const auto* tags = member(*o, "tags"))
    payload.tags = internal::jsonx::Decoder<std::vector<std::string>>::decode(
        *tags, internal::jsonx::with_key(path, "tags"));
  // The first key present decides, even if its list is empty. {"steps":[],"plan":[...]} therefore
  // has no steps and ends up with the generic plan. The path carries the key that was found, so
  // errors point into the model's own text.
  for (std::string_view key : {"steps", "plan", "draft_plan"}) {
    if (const auto* steps = member(*o, key)) {
      payload.steps = step_payloads(*steps, internal::jsonx::with_key(path, key));
      break;
    }
  }
  return payload;
}

boost::json::value ProposalPlanPayload::to_json() const {
  boost::json::object o;
  if (title) o["title"] = *title;
  if (summary) o["summary"] = *summary;
  if (tags) {
    boost::json::array a;
    for (const auto& tag : *tags) a.emplace_back(tag);
    o["tags"] = std::move(a);
  }
  // An empty list is still written, because unset and empty steps compare as different payloads.
  if (steps) o["steps"] = records_to_json(*steps);
  return o;
}

// The position counts from zero over all steps, not just those without an id. In a list whose
// second step alone is named "fetch", the ids are step_1, fetch, step_3. Ids given by the model
// are not compared with each other.
std::string normalize_proposal_step_id(std::size_t position, const ProposalPlanStepPayload& step) {
  if (step.id) {
    auto id = trim(*step.id);
    if (!id.empty()) return std::string(id);
  }
  return "step_" + std::to_string(position + 1);
}

std::string step_kind_or_default(const ProposalPlanStepPayload& step) {
  if (step.kind) {
    auto kind = trim(*step.kind);
    if (!kind.empty()) return std::string(kind);
  }
  return "job.analysis";
}

boost::json::object merge_step_metadata(
    const boost::json::value* base,
    const std::vector<std::pair<std::string, std::optional<boost::json::value>>>& overrides) {
  boost::json::object out;
  if (base && base->is_object())
    for (const auto& [key, value] : base->get_object()) out[key] = value;
  // An override without a value leaves the base member alone; it does not delete it. If a key
  // occurs twice, the later value stands.
  for (const auto& [key, value] : overrides)
    if (value) out[key] = *value;
  return out;
}

// The listed keys are looked up in the step's own metadata, and one that is absent becomes an
// empty override that adds nothing. Metadata that is missing or not an object yields {}.
boost::json::object step_metadata_with_aliases(const ProposalPlanStepPayload& step) {
  const boost::json::value* metadata = step.metadata ? &*step.metadata : nullptr;
  std::vector<std::pair<std::string, std::optional<boost::json::value>>> overrides;
  for (std::string_view key : {"preferred_skills", "enable_tools", "web_search", "model", "system_prompt"}) {
    std::optional<boost::json::value> value;
    if (metadata && metadata->is_object())
      if (const auto* found = metadata->get_object().if_contains(key)) value = *found;
    overrides.emplace_back(std::string(key), std::move(value));
  }
  return merge_step_metadata(metadata, overrides);
}

std::vector<JobProposalStep> normalized_plan_steps(const ProposalPlanPayload& payload,
                                                   std::string_view request_text) {
  if (!payload.steps || payload.steps->empty()) return generic_proposal_steps(request_text);
  std::vector<JobProposalStep> steps;
  steps.reserve(payload.steps->size());
  for (std::size_t i = 0; i < payload.steps->size(); ++i) {
    const auto& step = (*payload.steps)[i];
    auto metadata = step_metadata_with_aliases(step);
    // Has to come after the merge, which copies every member of the model's metadata, this key
    // included.
    metadata.erase(kProviderCommandKey);
    // The values are positional and must follow the member order of JobProposalStep.
    // child_profile, execution_mode and execution_target share one type, so swapping them would
    // still compile.
    steps.push_back(JobProposalStep{normalize_proposal_step_id(i, step), std::string(trim(step.title)),
                                    std::string(trim(step.prompt)), step_kind_or_default(step),
                                    std::move(metadata), step.child_profile, step.execution_mode,
                                    step.execution_target, step.include_parent_outputs, step.max_depth});
  }
  return steps;
}

// The request is appended exactly as received, with its outer spaces, after the fixed
// instructions.
std::vector<JobProposalStep> generic_proposal_steps(std::string_view request_text) {
  std::string prompt =
      "Perform the requested job directly.\n\nProduce concrete results, not just advice.\n\n"
      "State any assumptions and remaining risks in the final output.\n\nRequest: ";
  prompt += request_text;
  return {
      analysis_proposal_step("execute", "Execute requested work", std::move(prompt), boost::json::object())};
}

JobProposalStep analysis_proposal_step(std::string id, std::string title, std::string prompt,
                                       boost::json::value metadata) {
  JobProposalStep step;
  step.id = std::move(id);
  step.title = std::move(title);
  step.prompt = std::move(prompt);
  step.kind = "job.analysis";
  step.metadata = std::move(metadata);
  return step;
}

// Matches substrings, not words: "buy a stopwatch" contains "watch" and is tagged "monitoring".
// Several matches for one tag still add it once.
std::vector<std::string> infer_job_tags(std::string_view request_text) {
  const std::string lowered = lower_ascii(request_text);
  auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
  std::vector<std::string> tags{"job"};
  if (has("summarize") || has("summary")) tags.emplace_back("summary");
  if (has("monitor") || has("track") || has("watch")) tags.emplace_back("monitoring");
  return tags;
}

JobProposal draft_job_proposal(std::string id, std::string request_text, JobTime now,
                               std::optional<std::string> channel_id, std::optional<std::string> account_id,
                               std::optional<std::string> recipient, std::optional<std::string> thread_id) {
  JobProposal p;
  p.id = std::move(id);
  p.title = compact_title(request_text);
  p.summary =
      "Draft job proposal generated from chat request. This proposal will not execute until explicitly "
      "confirmed.";
  p.suggested_family = "generic";
  p.profile_metadata = boost::json::object();
  p.steps = generic_proposal_steps(request_text);
  p.tags = infer_job_tags(request_text);
  // Moved only now, because the title, steps and tags above are all computed from this text.
  p.request_text = std::move(request_text);
  start_draft_from_chat(p, now, std::move(channel_id), std::move(account_id), std::move(recipient),
                        std::move(thread_id));
  return p;
}

// Sets only the status, origin and time fields, so the content the caller has already filled in
// stays untouched.
void start_draft_from_chat(JobProposal& p, JobTime now, std::optional<std::string> channel_id,
                           std::optional<std::string> account_id, std::optional<std::string> recipient,
                           std::optional<std::string> thread_id) {
  p.status = JobProposalStatus::Draft;
  p.channel_id = std::move(channel_id);
  p.account_id = std::move(account_id);
  p.recipient = std::move(recipient);
  p.thread_id = std::move(thread_id);
  p.created_at = now;
  p.updated_at = now;
}

std::string compact_preview(std::string_view text, std::size_t limit) {
  auto trimmed = trim(text);
  if (platform::utf::utf16_length(trimmed) <= limit) return std::string(trimmed);
  // Three units are kept back for the dots: 300 characters with a limit of 240 give 237 plus
  // "...". The test for limits under 3 stops the unsigned subtraction from wrapping to a huge
  // number.
  std::string out(platform::utf::truncate_utf16(trimmed, limit < 3 ? 0 : limit - 3));
  out += "...";
  return out;
}

}  // namespace job
