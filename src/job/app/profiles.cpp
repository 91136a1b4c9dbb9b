/*
 * Turns the jobs.profiles object of a workspace's tarnwick.jobs.json into profiles and uses them
 * to fill in proposals. Nothing is cached here, so listing, finding or suggesting a profile reads
 * and parses the file again. JSON of the wrong shape is dropped piece by piece, which leaves the
 * neighbours of a bad profile or step usable. Without a given name, the request text picks a
 * family through match rules and priority; that family is then looked up like a name, and the
 * steps of the profile found replace those of the proposal.
 */
#include "job/app/profiles.hpp"

#include <cmath>
#include <limits>

#include "internal/text/text.hpp"
#include "job/metadata.hpp"
#include "job/proposal/identity.hpp"
#include "job/quietly.hpp"
#include "model/file_fault.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

namespace {

using platform::Task;

std::optional<std::string> string_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

// None means absent or not a number. Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives
// -2, and values beyond the 32-bit range are held at the nearer limit.
std::optional<std::int32_t> integer_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !platform::json::is_number(*v)) return std::nullopt;
  double d = platform::json::as_double(*v);
  // NaN fails both comparisons below and would reach the cast, which is undefined for it just as
  // for a number out of range.
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

// The placeholder must not be empty: it would be found at every position and the loop would not
// end.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    text.replace(at, placeholder.size(), value);
    // The search goes on behind the inserted value, so a value that contains its own placeholder
    // is not expanded again and again.
    at += value.size();
  }
}

// Only the parser's own error becomes none; any other exception passes on to the caller.
std::optional<boost::json::value> parsed_or_none(std::string_view text) {
  try {
    return platform::json::parse_settings(text);
  } catch (const platform::json::ParseError&) {
    return std::nullopt;
  }
}

// The text of the profiles file `path` of the workspace `workspace_root`, opened beneath the workspace: a
// file that a clone carries as a link out of it is not read. None when it is absent or cannot be read, and
// when its bytes are not UTF-8, which JSON text is: that fault is named once (model::report_file_fault).
Task<std::optional<std::string>> read_profiles_file_quietly(std::string workspace_root, std::string path) {
  // The lambda may capture by reference because both strings live in this coroutine's frame, which
  // stays suspended until the blocking work is done.
  co_return co_await platform::run_blocking([&]() -> std::optional<std::string> {
    try {
      trelmont::fsx::Beneath root(workspace_root);
      std::string bytes = root.read_regular(std::string(trelmont::pathx::basename(path)),
                                            trelmont::fsx::bounds::kJobFileBytes);
      if (auto fault = model::json_utf8_fault(bytes)) {
        model::report_file_fault(path, *fault);
        return std::nullopt;
      }
      return bytes;
    } catch (const std::exception& e) {
      trelmont::fsx::bounds::warn_if_refused(path, e);
      return std::nullopt;
    }
  });
}

}  // namespace

std::vector<std::string> job_profile_config_path_candidates(std::string_view workspace_root) {
  return {trelmont::pathx::join(workspace_root, "tarnwick.jobs.json")};
}

// None when no candidate could be read and parsed. Should there be several candidates, the last
// one that parses wins.
Task<std::optional<boost::json::value>> load_job_profiles_json(std::string workspace_root) {
  std::optional<boost::json::value> result;
  for (auto& path : job_profile_config_path_candidates(workspace_root)) {
    const std::optional<std::string> text = co_await read_profiles_file_quietly(workspace_root, path);
    if (!text) continue;
    // A file being rewritten or edited badly leaves the result as it was for this call.
    if (auto parsed = parsed_or_none(*text)) result = std::move(parsed);
  }
  co_return result;
}

// None (not an array) is kept apart from an empty list, a difference profile_matches_request
// depends on. Elements that are not strings are dropped: ["a", 3, "b"] gives a and b.
std::optional<std::vector<std::string>> parse_string_array(const boost::json::value& v) {
  const auto* a = v.if_array();
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *a)
    if (element.is_string()) out.emplace_back(element.get_string());
  return out;
}

// An object with neither key still yields rules, with both lists unset, and such rules match every
// request. A value that is not an object yields none, which matches no request.
std::optional<JobProfileMatchRules> parse_job_profile_match_rules(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  JobProfileMatchRules rules;
  if (const auto* any = o->if_contains("any")) rules.any = parse_string_array(*any);
  if (const auto* all = o->if_contains("all")) rules.all = parse_string_array(*all);
  return rules;
}

// A step needs id, title and kind as strings, though they may be empty; one that lacks any of them
// is skipped silently and the others keep their order.
std::optional<std::vector<JobProfileStep>> parse_job_profile_steps(const boost::json::value& v) {
  const auto* a = v.if_array();
  if (!a) return std::nullopt;
  std::vector<JobProfileStep> steps;
  for (const auto& element : *a) {
    const auto* o = element.if_object();
    if (!o) continue;
    auto id = string_member(*o, "id");
    auto title = string_member(*o, "title");
    auto kind = string_member(*o, "kind");
    if (!id || !title || !kind) continue;
    JobProfileStep step;
    step.id = std::move(*id);
    step.title = std::move(*title);
    step.kind = std::move(*kind);
    step.prompt_template = string_member(*o, "prompt_template");
    step.request_template = string_member(*o, "request_template");
    step.child_profile = string_member(*o, "child_profile");
    step.execution_mode = string_member(*o, "execution_mode");
    step.execution_target = string_member(*o, "execution_target");
    // A value that is not a boolean leaves the member as JobProfileStep initialises it.
    if (const auto* include = o->if_contains("include_parent_outputs"); include && include->is_bool())
      step.include_parent_outputs = include->get_bool();
    step.max_depth = integer_member(*o, "max_depth");
    if (const auto* metadata = o->if_contains("metadata")) step.metadata = *metadata;
    steps.push_back(std::move(step));
  }
  return steps;
}

std::optional<JobProfilePayload> payload_from_raw_profile(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  JobProfilePayload p;
  p.family = string_member(*o, "family");
  p.label = string_member(*o, "label");
  p.role = string_member(*o, "role");
  p.priority = integer_member(*o, "priority");
  if (const auto* tags = o->if_contains("tags")) p.tags = parse_string_array(*tags);
  // The key's presence decides, not its content: a match_rules of the wrong type still hides match
  // and leaves the profile without rules.
  if (const auto* rules = o->if_contains("match_rules")) {
    p.match_rules = parse_job_profile_match_rules(*rules);
  } else if (const auto* match = o->if_contains("match")) {
    p.match_rules = parse_job_profile_match_rules(*match);
  }
  if (const auto* steps = o->if_contains("steps")) p.steps = parse_job_profile_steps(*steps);
  if (const auto* metadata = o->if_contains("metadata")) p.metadata = *metadata;
  return p;
}

// A missing level, or one that is not an object, gives an empty list. The order of the result
// matters: it settles equal priorities in suggest_job_profile_family and which profile
// load_job_profile meets first.
std::vector<JobProfile> configured_job_profiles(const std::optional<boost::json::value>& file) {
  std::vector<JobProfile> out;
  if (!file || !file->is_object()) return out;
  const auto* jobs = file->get_object().if_contains("jobs");
  if (!jobs || !jobs->is_object()) return out;
  const auto* profiles = jobs->get_object().if_contains("profiles");
  if (!profiles || !profiles->is_object()) return out;
  for (const auto& [key, value] : profiles->get_object()) {
    auto payload = payload_from_raw_profile(value);
    if (!payload) continue;
    JobProfile profile;
    profile.id = std::string(key);
    // The id has to be set before this line, as it stands in for a missing family: a profile under
    // the key "docs" without a family gets the family "docs".
    profile.family = payload->family.value_or(profile.id);
    profile.label = std::move(payload->label);
    profile.role = std::move(payload->role);
    profile.priority = payload->priority.value_or(0);
    profile.tags = payload->tags.value_or(std::vector<std::string>{});
    profile.match_rules = std::move(payload->match_rules);
    profile.steps = payload->steps.value_or(std::vector<JobProfileStep>{});
    profile.metadata = payload->metadata ? *payload->metadata : boost::json::value(boost::json::object());
    out.push_back(std::move(profile));
  }
  return out;
}

// While this list is empty, append_missing_builtin_profiles returns the configured profiles
// unchanged.
std::vector<JobProfile> builtin_job_profiles() { return {}; }

std::vector<JobProfile> append_missing_builtin_profiles(std::vector<JobProfile> profiles) {
  for (auto& builtin : builtin_job_profiles()) {
    bool taken = false;
    // A configured profile displaces a built-in one by sharing either its id or its family.
    // Built-ins appended earlier in this loop count as well.
    for (const auto& p : profiles) taken = taken || p.id == builtin.id || p.family == builtin.family;
    if (!taken) profiles.push_back(std::move(builtin));
  }
  return profiles;
}

Task<std::vector<JobProfile>> list_job_profiles(std::string workspace_root) {
  co_return append_missing_builtin_profiles(
      configured_job_profiles(co_await load_job_profiles_json(workspace_root)));
}

// The name is trimmed, then compared exactly, case included. The first profile in list order whose
// id or family equals it is taken, and a blank name finds none.
Task<std::optional<JobProfile>> load_job_profile(std::string workspace_root, std::string name) {
  std::string wanted(platform::utf::trim_blanks(name));
  if (wanted.empty()) co_return std::nullopt;
  for (auto& profile : co_await list_job_profiles(workspace_root))
    if (profile.id == wanted || profile.family == wanted) co_return std::move(profile);
  co_return std::nullopt;
}

std::string normalized_profile_term(std::string_view term) {
  return internal::text::ascii_lower(platform::utf::trim_blanks(term));
}

// The text must already be lower case, since only the terms are lowered here. Terms match as
// substrings, so "fix" is found in "prefix". Blank terms are ignored, and a list with no other
// terms returns true.
bool contains_all_terms(std::string_view lowered_text, const std::vector<std::string>& terms) {
  for (const auto& term : terms) {
    auto t = normalized_profile_term(term);
    if (!t.empty() && lowered_text.find(t) == std::string_view::npos) return false;
  }
  return true;
}

bool contains_any_term(std::string_view lowered_text, const std::vector<std::string>& terms) {
  for (const auto& term : terms) {
    auto t = normalized_profile_term(term);
    // An empty term would be found in every text, hence the check. A list without a usable term
    // therefore returns false, the reverse of contains_all_terms.
    if (!t.empty() && lowered_text.find(t) != std::string_view::npos) return true;
  }
  return false;
}

// Both lists must hold when both are set. With all ["release"] and any ["notes", "changelog"],
// "Draft Release Notes" matches and "release plan" does not. An unset any asks for nothing, but an
// empty one can't be met.
bool profile_matches_request(const JobProfile& profile, std::string_view request_text) {
  if (!profile.match_rules) return false;
  const auto text = internal::text::ascii_lower(request_text);
  const auto& rules = *profile.match_rules;
  const bool all_ok = !rules.all || contains_all_terms(text, *rules.all);
  if (rules.any) return all_ok && contains_any_term(text, *rules.any);
  return all_ok;
}

std::string render_profile_step_template(std::string_view text, const JobProposal& proposal,
                                         std::string_view family, std::string_view workspace) {
  std::string out(text);
  replace_all(out, "${request}", proposal.request_text);
  replace_all(out, "${proposal.id}", proposal.id);
  replace_all(out, "${proposal.title}", proposal.title);
  replace_all(out, "${proposal.summary}", proposal.summary);
  replace_all(out, "${family}", family);
  replace_all(out, "${workspace}", workspace);
  return out;
}

// Returns the family of the chosen profile, not its id, or none when no profile matches.
Task<std::optional<std::string>> suggest_job_profile_family(std::string request_text,
                                                            std::string workspace_root) {
  std::optional<JobProfile> best;
  for (auto& profile : co_await list_job_profiles(workspace_root)) {
    if (!profile_matches_request(profile, request_text)) continue;
    // The strict comparison keeps the earlier profile on a tie: matching priorities 3, 5, 5 choose
    // the second. The test for an unset best lets a negative priority win when nothing else
    // matches.
    if (!best || profile.priority > best->priority) best = std::move(profile);
  }
  if (!best) co_return std::nullopt;
  co_return best->family;
}

// The proposal comes back unchanged when there is no name, no such profile, or a profile without
// usable steps; its metadata and tags are not applied then either.
Task<JobProposal> apply_named_job_profile(JobProposal proposal, std::string workspace_root,
                                          std::string workspace, std::optional<std::string> name) {
  if (!name) co_return proposal;
  auto profile = co_await load_job_profile(workspace_root, *name);
  if (!profile || profile->steps.empty()) co_return proposal;
  std::vector<JobProposalStep> steps;
  for (const auto& step : profile->steps) {
    // The kind decides which template counts, and the other one is not a fallback. If the chosen
    // one is unset, the request text itself serves as the template.
    const auto& chosen = step.kind == "job.delegate" ? step.request_template : step.prompt_template;
    std::string prompt = render_profile_step_template(chosen ? *chosen : proposal.request_text, proposal,
                                                      profile->family, workspace);
    steps.push_back(JobProposalStep{
        step.id, step.title, std::move(prompt), step.kind,
        step.metadata ? *step.metadata : boost::json::value(boost::json::object()), step.child_profile,
        step.execution_mode, step.execution_target, step.include_parent_outputs, step.max_depth});
  }
  // The move comes after the loop because rendering still reads the request, id, title and summary
  // from the proposal.
  JobProposal out = std::move(proposal);
  out.steps = std::move(steps);
  out.suggested_family = profile->family;
  out.profile_id = profile->id;
  out.profile_role = profile->role;
  out.profile_metadata = merge_json_metadata(out.profile_metadata, profile->metadata);
  // Tags are added behind those the proposal has, without a check for duplicates, whereas the
  // steps above are replaced.
  for (const auto& tag : profile->tags) out.tags.push_back(tag);
  co_return out;
}

Task<JobProposal> maybe_apply_job_profile(JobProposal proposal, std::string workspace_root,
                                          std::string workspace) {
  // The suggestion is awaited to its end before the proposal is moved from below. If it is none,
  // apply_named_job_profile hands the proposal back as it was.
  auto family = co_await suggest_job_profile_family(proposal.request_text, workspace_root);
  co_return co_await apply_named_job_profile(std::move(proposal), std::move(workspace_root),
                                             std::move(workspace), std::move(family));
}

// The order of the keys is their precedence. A blank value counts as missing, so with "  " under
// the first key and " x " under the second the result is "x".
std::optional<std::string> proposal_profile_metadata_string(const JobProposal& proposal,
                                                            const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto value = metadata_string(proposal.profile_metadata, key);
    if (!value) continue;
    auto trimmed = platform::utf::trim_blanks(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string proposal_family(const JobProposal& proposal) {
  return proposal.suggested_family.value_or("generic");
}

}  // namespace job
