/*
 * Reads the controller policy from a job definition and interprets step outputs as decisions under
 * it. The policy readers go through one lookup and answer a missing or wrongly typed setting with
 * an empty result or a default instead of an error. For a decision, the payload is first taken
 * from the output, the verdict and its companions are read from the payload, and the verdict is
 * then normalized with the policy's aliases and checked against its allowed list. The rest builds
 * ids and wraps metadata. No state is kept, so each reader looks the policy up again.
 */
#include "job/controller/decisions.hpp"

#include <array>

#include "job/metadata.hpp"

namespace job {

namespace {

std::string trimmed(std::string_view text) { return std::string(trim_job_text(text)); }

// Folds ASCII letters only, independent of the locale; the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The policy member under `key`, when the policy is an object holding it.
const boost::json::value* policy_member(const std::optional<boost::json::value>& policy,
                                        std::string_view key) {
  // The returned pointer leads into the caller's policy value. Callers therefore keep the policy
  // in a named local while they use it; passing a temporary would leave the pointer dangling.
  if (!policy) return nullptr;
  const auto* object = policy->if_object();
  return object ? object->if_contains(key) : nullptr;
}

// The order of the keys is their priority. Members that are not strings are passed over, so
// {"verdict":1,"status":"ok"} yields "ok", but an empty string counts as found and ends the
// search.
template <std::size_t N>
std::optional<std::string> first_string(const boost::json::value& payload,
                                        const std::array<std::string_view, N>& keys) {
  const auto* object = payload.if_object();
  if (!object) return std::nullopt;
  for (auto key : keys) {
    const auto* value = object->if_contains(key);
    if (value && value->is_string()) return std::string(value->get_string());
  }
  return std::nullopt;
}

// Used both to recognize an output as a decision and to read its verdict, so an output accepted
// for holding one of these keys does yield a verdict.
constexpr std::array<std::string_view, 4> kVerdictKeys = {"verdict", "decision", "status", "action"};

}  // namespace

// A policy directly in the config wins over the one in the profile metadata as soon as the member
// exists, even if it is null or not an object. The two are not merged. The result is a copy,
// independent of the definition.
std::optional<boost::json::value> controller_policy_metadata(const JobDefinition& definition) {
  const auto* config = definition.config.if_object();
  if (!config) return std::nullopt;
  if (const auto* policy = config->if_contains("controller_policy")) return *policy;
  const auto* profile = config->if_contains("profile_metadata");
  if (!profile || !profile->is_object()) return std::nullopt;
  const auto* policy = profile->get_object().if_contains("controller_policy");
  if (!policy) return std::nullopt;
  return *policy;
}

std::optional<std::string> controller_acceptance_source(const JobDefinition& definition) {
  auto policy = controller_policy_metadata(definition);
  const auto* source = policy_member(policy, "acceptance_source");
  if (!source || !source->is_string()) return std::nullopt;
  return std::string(source->get_string());
}

// Accepting is the default: a missing source or an unlisted word also gives true. The comparison
// is exact, with no trimming or case folding, so "Manual" still accepts.
bool controller_accepts_step_output(const JobDefinition& definition) {
  auto source = controller_acceptance_source(definition);
  return !(source &&
           (*source == "child_output" || *source == "manual" || *source == "disabled" || *source == "none"));
}

// An empty string is returned as a set schema, not as nullopt.
std::optional<std::string> controller_result_schema(const JobDefinition& definition) {
  auto policy = controller_policy_metadata(definition);
  const auto* schema = policy_member(policy, "result_schema");
  if (!schema || !schema->is_string()) return std::nullopt;
  return std::string(schema->get_string());
}

std::map<std::string, std::string> controller_verdict_aliases(const JobDefinition& definition) {
  std::map<std::string, std::string> out;
  auto policy = controller_policy_metadata(definition);
  const auto* aliases = policy_member(policy, "verdict_aliases");
  if (!aliases || !aliases->is_object()) return out;
  for (const auto& member : aliases->get_object()) {
    if (!member.value().is_string()) continue;
    // Two keys can become equal once normalized; the later member then replaces the earlier one.
    out.insert_or_assign(lowered(trimmed(member.key())), lowered(trimmed(member.value().get_string())));
  }
  return out;
}

// Keeps the configured order and any duplicates. Items that are not strings are skipped, so a list
// holding nothing else comes back empty, which normalized_verdict treats as no restriction.
std::vector<std::string> controller_allowed_verdicts(const JobDefinition& definition) {
  std::vector<std::string> out;
  auto policy = controller_policy_metadata(definition);
  const auto* allowed = policy_member(policy, "allowed_verdicts");
  if (!allowed || !allowed->is_array()) return out;
  for (const auto& item : allowed->get_array()) {
    if (item.is_string()) out.push_back(lowered(trimmed(item.get_string())));
  }
  return out;
}

// A configured name that is blank after trimming counts as unset, so an empty name is returned
// only if the default itself is empty.
std::string controller_next_iteration_field(const JobDefinition& definition, std::string_view field,
                                            std::string_view default_key) {
  auto policy = controller_policy_metadata(definition);
  const auto* fields = policy_member(policy, "next_iteration_fields");
  if (fields && fields->is_object()) {
    const auto* key = fields->get_object().if_contains(field);
    if (key && key->is_string()) {
      auto name = trimmed(key->get_string());
      if (!name.empty()) return name;
    }
  }
  return std::string(default_key);
}

// An explicit "controller_decision" is taken whatever its type, even null, and verdict keys beside
// it are then ignored. Without it, the whole output serves as the payload if it holds a string
// under one of the verdict keys.
std::optional<boost::json::value> decision_payload_from_output(const boost::json::value& output) {
  const auto* object = output.if_object();
  if (!object) return std::nullopt;
  if (const auto* payload = object->if_contains("controller_decision")) return *payload;
  if (first_string(output, kVerdictKeys)) return output;
  return std::nullopt;
}

std::optional<std::string> decision_verdict(const boost::json::value& payload) {
  return first_string(payload, kVerdictKeys);
}

// The first key holding a string wins, so a "summary" is used only when neither "reason" nor
// "rationale" is one.
std::optional<std::string> decision_reason(const boost::json::value& payload) {
  return first_string(payload, std::array<std::string_view, 3>{"reason", "rationale", "summary"});
}

std::optional<std::string> decision_next_action(const boost::json::value& payload) {
  return first_string(payload, std::array<std::string_view, 2>{"next_action", "next"});
}

std::pair<std::string, std::optional<std::string>> normalized_verdict(const JobDefinition& definition,
                                                                      std::string_view verdict) {
  std::string trimmed_verdict = trimmed(verdict);
  std::string normalized = lowered(trimmed_verdict);
  auto aliases = controller_verdict_aliases(definition);
  // Aliases are applied once and not followed further: with "a" to "b" and "b" to "c", "a" ends as
  // "b".
  if (auto alias = aliases.find(normalized); alias != aliases.end()) normalized = alias->second;
  auto allowed = controller_allowed_verdicts(definition);
  if (allowed.empty()) return {normalized, std::nullopt};
  for (const auto& word : allowed) {
    if (word == normalized) return {normalized, std::nullopt};
  }
  // The warning quotes the verdict as it was given apart from outer blanks, before lower-casing
  // and aliasing, though the check used the normalized word.
  std::string warning = "Verdict `" + trimmed_verdict + "` is outside configured allowed_verdicts: ";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) warning += ',';
    warning += allowed[i];
  }
  return {normalized, warning};
}

// The id depends only on its two inputs, for example "r1:decision:s1", so a repeated decision for
// the same run and step gets the same id.
std::string controller_decision_id(std::string_view run_id, std::string_view step_id) {
  return std::string(run_id) + ":decision:" + std::string(step_id);
}

// A requested id is used trimmed and without a run prefix. A missing or blank one gives a fixed
// form such as "r1:iter:s1:next", the same on every call for that run and step.
std::string controller_next_iteration_id(std::string_view run_id, std::string_view step_id,
                                         const std::optional<std::string>& request_id) {
  if (request_id) {
    auto id = trimmed(*request_id);
    if (!id.empty()) return id;
  }
  return std::string(run_id) + ":iter:" + std::string(step_id) + ":next";
}

// The iteration id is appended whole, colons included: "r1:edge:s1:r1:iter:s1:next". The parts
// cannot be recovered reliably by splitting at colons.
std::string next_edge_id(std::string_view run_id, std::string_view step_id,
                         std::string_view next_iteration_id) {
  return std::string(run_id) + ":edge:" + std::string(step_id) + ":" + std::string(next_iteration_id);
}

namespace {

// The metadata as the "payload" of an object whose `key` is `note`; the metadata itself without a note.
boost::json::value metadata_under_note(boost::json::value metadata, std::string_view key,
                                       const std::optional<std::string>& note) {
  // Nesting the metadata under "payload" lets it be any kind of JSON value and keeps its own keys
  // from clashing with the note. Readers must expect both shapes, since without a note nothing is
  // wrapped.
  if (!note) return metadata;
  boost::json::object out;
  out[key] = *note;
  out["payload"] = std::move(metadata);
  return out;
}

}  // namespace

// Each wrapper adds its own layer, so the order of calls shows in the result: schema first and
// warning second gives {"warning":w,"payload":{"result_schema":s,"payload":m}}.
boost::json::value decision_metadata_with_schema(boost::json::value metadata,
                                                 const std::optional<std::string>& schema) {
  return metadata_under_note(std::move(metadata), "result_schema", schema);
}

boost::json::value decision_metadata_with_warning(boost::json::value metadata,
                                                  const std::optional<std::string>& warning) {
  return metadata_under_note(std::move(metadata), "warning", warning);
}

}  // namespace job
