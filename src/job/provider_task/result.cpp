/*
 * Reads a model's free-form reply as a task result and replaces a result that only claims
 * completion with a blocker. The strict and the lenient reading share one extraction step, so a
 * reply without a JSON object fails with the same text in both. The repair turn derives a second
 * request from the step's own, sends it through the caller's executor and tries the strict reading
 * of the answer before the lenient one. The walkers for flags, artifacts and memory candidates are
 * separate from that path: they recurse through loose JSON of any shape, and the two collectors
 * append to a list the caller owns.
 */
#include "job/provider_task/result.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "internal/text/text.hpp"
#include "job/planner/skills.hpp"
#include "job/provider_task/alignment.hpp"
#include "job/provider_task/selection.hpp"
#include "job/provider_task/text.hpp"
#include "platform/text/utf.hpp"

namespace job {

namespace {

using platform::Task;

// The reply's first JSON object parsed, or the failure message.
OrText<boost::json::value> reply_json(std::string_view reply) {
  // Text around the object does not always disappear here: the tests expect a fenced object with
  // prose around it to parse, but a bare object followed by a word to fail as invalid JSON.
  auto object = extract_first_json_object(reply);
  if (!object) return OrText<boost::json::value>::refused(std::string(kProviderTaskNoJsonObject));
  // The payload is a variant: index 0 holds the parsed value, index 1 the message to hand on as
  // the refusal.
  auto payload = parse_provider_task_payload(platform::utf::trim_blanks(*object), "analysis");
  if (payload.index() == 1) return OrText<boost::json::value>::refused(std::get<1>(std::move(payload)));
  return std::get<0>(std::move(payload));
}

// Joins with ", " so that {"a", "b"} gives "a, b", and answers `none` for an empty list. The
// separator depends on `out` already holding text, so empty items at the front leave no comma
// behind.
std::string joined_or(const std::vector<std::string>& items, std::string_view none) {
  if (items.empty()) return std::string(none);
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

// Decodes the object as a whole, so one bad field refuses the entire reply. The task id is the one
// the model wrote, not the spec's.
OrText<ProviderTaskResult> parse_provider_task_result(std::string_view reply) {
  auto value = reply_json(reply);
  if (!value.ok()) return OrText<ProviderTaskResult>::refused(value.text());
  try {
    return ProviderTaskResult::from_json(value.value());
  } catch (const platform::json::DecodeError& e) {
    // The decode reports by exception while callers expect a refusal text, so the error is
    // converted here. Exceptions of other types pass through.
    return OrText<ProviderTaskResult>::refused(
        "Provider task analysis returned invalid ProviderTaskResult: " + e.decode_text());
  }
}

// Reads field by field instead of decoding the whole, so a missing or mistyped field costs only
// that field. Once the reply has yielded a JSON value nothing below refuses it; even "{}" gives a
// result.
OrText<ProviderTaskResult> normalize_provider_task_result(const ProviderTaskSpec& spec,
                                                          std::string_view reply) {
  auto parsed = reply_json(reply);
  if (!parsed.ok()) return OrText<ProviderTaskResult>::refused(parsed.text());
  const auto& v = parsed.value();
  ProviderTaskResult out;
  auto summary = provider_task_json_string_field(v, "summary");
  if (!summary) summary = provider_task_json_string_field(v, "message");
  if (!summary) summary = plan_summary_from_json(v);
  // The fallback wording matters: for the title "Review" it gives "Completed provider task
  // Review.", which the pseudo-success check recognises. A reply with no summary, artifacts or
  // candidates therefore ends as a blocker once the guard runs. Change the two texts together.
  out.summary = summary ? std::move(*summary) : "Completed provider task " + spec.title + ".";
  out.artifacts = provider_task_json_string_array_field(v, "artifacts");
  const auto* object = v.if_object();
  // Null when the value is no object or lacks the key; both cases leave the candidate list empty.
  const auto* candidates = object ? object->if_contains("memory_candidates") : nullptr;
  if (candidates && candidates->is_array()) {
    try {
      // The list is decoded in one go, so a single bad element drops all of them. With two
      // candidates of which the second lacks "durable", the result has none. The loose collector
      // below skips just the bad element instead.
      out.memory_candidates = internal::jsonx::decode_array<ProviderTaskMemoryCandidate>(*candidates, {});
    } catch (const platform::json::DecodeError&) {
      out.memory_candidates.clear();
    }
  }
  out.task_id = provider_task_result_task_id(spec);
  // The reply wins in both directions: a false there overrides a spec that asks for review.
  out.requires_review = provider_task_json_bool_field(v, "requires_review").value_or(spec.requires_review);
  out.notify_vellmar = provider_task_json_bool_field(v, "notify_vellmar").value_or(false);
  return out;
}

// The previous reply goes in last and uncut, so the prompt grows with it.
std::string provider_task_repair_prompt(const ProviderTaskSpec& spec, std::string_view previous_reply) {
  return "The previous provider task analysis output did not match the required runtime contract.\n"
         "Convert it into the required JSON object without inventing unrelated fields.\n"
         "If the previous output is planner-shaped, collapse it into one completed task result for the "
         "current "
         "task.\nTask id: " +
         spec.id + "\nTask title: " + spec.title + "\nTask kind: " + spec.kind +
         "\n\nPrevious invalid output:\n" + std::string(previous_reply);
}

// The id named here comes from the same function the lenient reading uses, so an answer that
// follows the prompt carries the same id whichever reading accepts it.
std::string provider_task_repair_system_prompt(const ProviderTaskSpec& spec) {
  return "You repair invalid provider task outputs into the required runtime contract.\n\n"
         "The loaded `provider-task-repair` skill defines the repair method.\n\nReturn strict JSON only.\n\n"
         "The required shape is:\n\n" +
         std::string(kProviderTaskResultShape) + "\n\nUse task_id = " + provider_task_result_task_id(spec) +
         ".";
}

AnalysisRequest repair_request(const AnalysisRequest& request, const ProviderTaskSpec& spec,
                               std::string_view previous_reply, std::string_view skills_text) {
  std::string prompt = provider_task_repair_prompt(spec, previous_reply);
  if (!platform::utf::is_blank(skills_text)) prompt += "\n\n" + std::string(skills_text);
  // Starts from a full copy, so fields not set below, such as the working directory and home,
  // carry over from the step's request.
  AnalysisRequest repair = request;
  repair.prompt = std::move(prompt);
  repair.system_prompt = provider_task_repair_system_prompt(spec);
  repair.preferred_skills = provider_task_preferred_skills(request, true);
  repair.execution_mode.reset();
  repair.execution_target.reset();
  // The repair only reshapes text already in the prompt, so it runs without tools.
  repair.enable_tools = false;
  repair.web_search = false;
  return repair;
}

// The parameters are taken by value so that the coroutine frame owns them across the awaits;
// `first.content` is read after the skills load has suspended.
Task<OrText<ProviderTaskResult>> repair_provider_task_result(AnalysisRequest request, ProviderTaskSpec spec,
                                                             AnalysisExecution first,
                                                             AnalysisRunner executor) {
  auto skills = provider_task_preferred_skills(request, true);
  std::string skills_text = co_await loaded_skills_prompt(request.cwd, request.home, std::move(skills));
  auto repair = repair_request(request, spec, first.content, skills_text);
  auto answer = co_await executor(std::move(repair));
  if (!answer.ok()) co_return OrText<ProviderTaskResult>::refused(answer.text());
  // Strict goes first because it keeps what the model wrote in full; the lenient reading would
  // replace the task id and could drop the candidates. If both fail, the lenient refusal is the
  // answer.
  auto strict = parse_provider_task_result(answer.value().content);
  if (strict.ok()) co_return strict;
  co_return normalize_provider_task_result(spec, answer.value().content);
}

// Only a JSON boolean true counts; the string "true" does not. A string is followed only when it
// contains JSON, and numbers and null end the search.
bool provider_task_json_flag(const boost::json::value& v, std::string_view key) {
  if (const auto* s = v.if_string()) {
    auto embedded = provider_task_embedded_json(*s);
    return embedded && provider_task_json_flag(*embedded, key);
  }
  if (const auto* array = v.if_array()) {
    for (const auto& item : *array)
      if (provider_task_json_flag(item, key)) return true;
    return false;
  }
  if (const auto* object = v.if_object()) {
    // A false under the key does not settle the matter: {"k":false,"a":{"k":true}} is still true
    // for "k", because the members are searched next.
    if (const auto* own = object->if_contains(key); own && own->is_bool() && own->get_bool()) return true;
    for (const auto& member : *object)
      if (provider_task_json_flag(member.value(), key)) return true;
  }
  return false;
}

void provider_task_collect_artifacts_from_json(const boost::json::value& v, std::vector<std::string>& out) {
  if (const auto* object = v.if_object()) {
    for (const auto& member : *object) provider_task_collect_artifacts_from_json(member.value(), out);
  } else if (const auto* array = v.if_array()) {
    for (const auto& item : *array) provider_task_collect_artifacts_from_json(item, out);
  } else if (const auto* s = v.if_string()) {
    std::string_view text(*s);
    std::size_t start = 0;
    // The bound is <= so that an empty last line is still visited and the step past the end stops
    // the loop. For "a\nb" (size 3) start goes 0, 2, 4.
    while (start <= text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      for (auto& path : provider_task_artifact_paths_from_line(text.substr(start, end - start)))
        if (std::ranges::find(out, path) == out.end()) out.push_back(std::move(path));
      start = end + 1;
    }
  }
}

void provider_task_collect_memory_from_json(const boost::json::value& v,
                                            std::vector<ProviderTaskMemoryCandidate>& out) {
  if (const auto* s = v.if_string()) {
    if (auto embedded = provider_task_embedded_json(*s))
      provider_task_collect_memory_from_json(*embedded, out);
  } else if (const auto* array = v.if_array()) {
    for (const auto& item : *array) provider_task_collect_memory_from_json(item, out);
  } else if (const auto* object = v.if_object()) {
    if (const auto* list = object->if_contains("memory_candidates"); list && list->is_array()) {
      for (const auto& item : list->get_array()) {
        std::optional<ProviderTaskMemoryCandidate> candidate;
        try {
          candidate = ProviderTaskMemoryCandidate::from_json(item);
        } catch (const platform::json::DecodeError&) {
          continue;  // an element that does not decode is skipped
        }
        if (std::ranges::none_of(out, [&](const auto& c) { return c.equal(*candidate); }))
          out.push_back(std::move(*candidate));
      }
    }
    // The key is left out because its list was handled above. A "memory_candidates" value that is
    // not an array is therefore not searched at all.
    for (const auto& member : *object)
      if (member.key() != "memory_candidates") provider_task_collect_memory_from_json(member.value(), out);
  }
}

// One artifact or one candidate is enough to escape the check, whatever the summary says. The
// phrase is matched in lower case and anywhere in the summary.
bool provider_task_result_is_empty_pseudo_success(const ProviderTaskResult& result) {
  if (!result.artifacts.empty() || !result.memory_candidates.empty()) return false;
  const std::string summary = internal::text::ascii_lower(platform::utf::trim_blanks(result.summary));
  return summary.find("completed provider task") != std::string::npos;
}

// The task id and the notify flag come from the result being replaced; its summary is dropped and
// the artifacts stay empty. The two candidates also mean that a second pass through the guard
// leaves the blocker as it is.
ProviderTaskResult provider_task_blocker_result(const ProviderTaskSpec& spec,
                                                const ProviderTaskWorkerContext& context,
                                                const ProviderTaskResult& result) {
  ProviderTaskResult out;
  out.task_id = result.task_id;
  out.summary = "Blocked provider task " + spec.title +
                ": provider returned generic completion text without durable artifacts or memory candidates.";
  out.memory_candidates = {
      ProviderTaskMemoryCandidate{
          .kind = "blocker",
          .title = "No durable provider outputs",
          .detail = "Provider returned a generic completion for " + spec.title +
                    " but produced no durable artifacts or memory candidates. Expected target pages: " +
                    joined_or(spec.target_pages, "no target pages were declared") + ". Context pages: " +
                    joined_or(context.context_pages, "no context pages were provided") + ".",
          .durable = false},
      ProviderTaskMemoryCandidate{
          .kind = "next_step",
          .title = "Materialize durable outputs or return concrete blocker",
          .detail =
              "Re-run provider execution so it creates durable source, entity, concept, query, or synthesis "
              "outputs, or return a structured blocker that names the missing source material.",
          .durable = false}};
  // Set regardless of what the spec or the reply said about review.
  out.requires_review = true;
  out.notify_vellmar = result.notify_vellmar;
  return out;
}

ProviderTaskResult enforce_provider_task_result_semantics(const ProviderTaskSpec& spec,
                                                          const ProviderTaskWorkerContext& context,
                                                          const ProviderTaskResult& result) {
  if (provider_task_result_is_empty_pseudo_success(result))
    return provider_task_blocker_result(spec, context, result);
  return result;
}

}  // namespace job
