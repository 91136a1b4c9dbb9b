/*
 * Assembles the texts an analysis step sends to its model: the user prompt, the system prompt and
 * the remembered notes. The prompt builder gathers optional sections from the step's configuration
 * and context and drops the blank ones at the end, so its helpers can return empty text for
 * "nothing to say". Memory is looked up separately by analysis_memory_prompt, which needs the
 * store; the builder takes memory as a ready block and reads no store itself.
 */
#include "job/analysis/prompts.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "agent/persona.hpp"
#include "job/analysis/resume.hpp"
#include "job/analysis/text.hpp"
#include "job/memory/replies.hpp"
#include "job/memory/service.hpp"
#include "job/metadata.hpp"
#include "job/planner/skills.hpp"
#include "platform/json/value.hpp"

namespace job {

namespace {

// Caps both the search hits and the recent records used in their place.
constexpr std::int32_t kMemoryLimit = 4;

bool blank(std::string_view text) { return trim_job_text(text).empty(); }

// One line per earlier step, such as [s1] {"ok":true} for step "s1".
std::vector<std::string> previous_output_lines(const WorkflowStepContext& context) {
  std::vector<std::string> lines;
  for (const auto& [step_id, output] : context.step_outputs)
    lines.push_back("[" + step_id + "] " + platform::json::write(output));
  return lines;
}

// Null both for a missing key and for a value that is not a string, so callers need one test only.
const boost::json::string* string_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// Accepts two item shapes: a file with a list of artifact ids, or a single kind with its
// artifact_id. An item that fits neither gives no line.
std::optional<std::string> attachment_line(const boost::json::object& item) {
  const auto* id = string_member(item, "id");
  const auto* ids = item.if_contains("artifact_ids");
  if (id && item.contains("filename") && ids && ids->is_array()) {
    // The filename key must exist, but if its value is not a string the id becomes the label.
    const auto* filename = string_member(item, "filename");
    std::string label(filename ? *filename : *id);
    std::vector<std::string> kept;
    for (const auto& entry : ids->get_array())
      if (entry.is_string() && !blank(entry.get_string())) kept.emplace_back(entry.get_string());
    // An item of the first shape without a usable id is dropped; the second shape is not tried for
    // it.
    if (kept.empty()) return std::nullopt;
    // Ordered by rank, ids of one rank in their given order.
    std::vector<std::string> ordered;
    // One pass per rank keeps the given order within a rank: "a-text", "a", "a-summary" becomes
    // "a-summary, a-text, a". The upper bound must match the highest value
    // starter_attachment_artifact_priority returns, or ids of a higher rank would vanish.
    for (std::int32_t rank = 0; rank <= 2; ++rank)
      for (const auto& artifact_id : kept)
        if (starter_attachment_artifact_priority(artifact_id) == rank) ordered.push_back(artifact_id);
    return "- " + label + ": " + join_texts(ordered, ", ");
  }
  const auto* kind = string_member(item, "kind");
  const auto* artifact_id = string_member(item, "artifact_id");
  if (kind && artifact_id) return "- " + std::string(*kind) + ": " + std::string(*artifact_id);
  return std::nullopt;
}

}  // namespace

// Sections appear in the order they are pushed, the step's own prompt first and the earlier
// outputs last. The input can feed three of them: the attachment digest, the resume instruction
// and the full JSON.
std::string build_analysis_prompt(const WorkflowStepContext& context, const AnalysisStepConfig& config,
                                  std::string_view skills_block, std::string_view memory_block) {
  std::vector<std::string> sections;
  sections.push_back(config.prompt);
  sections.push_back(preferred_skills_prompt(config.preferred_skills));
  sections.emplace_back(skills_block);
  sections.emplace_back(memory_block);
  if (const auto* o = config.metadata.if_object())
    if (const auto* step_metadata = o->if_contains("step_metadata"))
      sections.push_back("Step metadata:\n" + platform::json::write(*step_metadata));
  if (context.input) sections.push_back(render_starter_attachment_artifacts_prompt(*context.input));
  if (auto resume = resume_instruction_from_input(context.input))
    sections.push_back("Resume instruction from user:\n" + *resume + "\n\n" + std::string(kResumeGuidance));
  sections.push_back("Job id: " + context.run.job_id);
  sections.push_back("Run id: " + context.run.id);
  sections.push_back("Step id: " + context.step.id);
  if (context.input) sections.push_back("Initial input:\n" + platform::json::write(*context.input));
  if (!context.step_outputs.empty())
    sections.push_back("Previous step outputs:\n" + join_lines(previous_output_lines(context)));
  std::vector<std::string> kept;
  // Drops blank sections so that the join leaves no gaps: "a", "" and "b" give "a", one empty
  // line, then "b". Kept sections are not trimmed.
  for (auto& section : sections)
    if (!blank(section)) kept.push_back(std::move(section));
  return join_texts(kept, "\n\n");
}

// A configured prompt replaces the default entirely, even when it is an empty string.
std::string analysis_system_prompt(const AnalysisStepConfig& config) {
  return config.system_prompt ? *config.system_prompt : default_analysis_system_prompt();
}

std::string default_analysis_system_prompt() {
  return join_texts(
      {std::string(agent::persona_prompt()), "You are executing a job workflow analysis step.",
       "Produce a concise, grounded report using the provided context.",
       R"(If the step cannot be completed because key inputs are missing, you may return JSON only: {"verdict":"needs_input","summary":string,"missing_inputs":string[]}.)",
       R"(If the step is too broad and should be decomposed before useful execution, you may return JSON only: {"verdict":"needs_subplan","summary":string,"suggested_substeps":[{"title":string,"prompt":string,"kind":string?}]}.)",
       "Use normal prose output when you can complete the step directly."},
      "\n\n");
}

// Builds the filter shared by the memory search and its fallback. The workspace is the first one
// present of the step's workspace, the run's workspace_dir and the step's cwd; with none of them
// it stays unset.
MemoryQuery analysis_memory_query(const WorkflowStepContext& context, const AnalysisStepConfig& config) {
  MemoryQuery query;
  // Only the first scope is used; further ones do not widen the query.
  if (!config.artifacts.scope.empty()) query.scope = config.artifacts.scope.front();
  if (config.workspace)
    query.workspace = config.workspace;
  else if (context.run.workspace_dir)
    query.workspace = context.run.workspace_dir;
  else if (config.cwd)
    query.workspace = config.cwd;
  query.status = MemoryStatus::Active;
  return query;
}

// Joins the step's prompt, the input and the earlier outputs, so that memories can match the data
// at hand as well as the instruction.
std::string analysis_memory_search_text(const WorkflowStepContext& context,
                                        const AnalysisStepConfig& config) {
  std::vector<std::string> parts{config.prompt};
  if (context.input) parts.push_back(platform::json::write(*context.input));
  if (!context.step_outputs.empty()) parts.push_back(join_lines(previous_output_lines(context)));
  return join_lines(parts);
}

// Prefers memories that match the step's text. When the search finds none, it falls back to the
// most recently updated records under the same filter, so a step without matches can still receive
// some context.
std::string analysis_memory_prompt(SystemStore& store, const WorkflowStepContext& context,
                                   const AnalysisStepConfig& config) {
  MemoryService memories(store);
  MemoryQuery query = analysis_memory_query(context, config);
  auto hits = memories.search(analysis_memory_search_text(context, config), query, kMemoryLimit);
  if (!hits.empty()) return render_memory_hits_prompt(hits, kAnalysisMemoryTitle);
  auto records = memories.list(query);
  // Most recently updated first; equal times keep the store's order.
  std::vector<std::size_t> order(records.size());
  // Sorts indexes instead of records: std::sort is not stable, and the original index is what
  // settles equal times.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (records[a].updated_at != records[b].updated_at) return records[a].updated_at > records[b].updated_at;
    return a < b;
  });
  std::vector<MemoryRecord> recent;
  // With six records the first four are taken; with two, both are.
  for (std::size_t i = 0; i < order.size() && recent.size() < static_cast<std::size_t>(kMemoryLimit); ++i)
    recent.push_back(records[order[i]]);
  return render_memory_records_prompt(recent, kAnalysisMemoryTitle);
}

// Gives the digest lines alone when no artifact line results, and the digest, guidance and items
// otherwise. Input that is not an object yields empty text, which the prompt builder then drops.
std::string render_starter_attachment_artifacts_prompt(const boost::json::value& input) {
  const auto* o = input.if_object();
  if (!o) return {};
  std::vector<std::string> digest;
  // A blank excerpt is skipped together with its heading, so no heading stands without text.
  if (const auto* excerpt = string_member(*o, "starter_attachment_digest_excerpt");
      excerpt && !blank(*excerpt)) {
    digest.emplace_back("Starter attachment digest excerpt:");
    digest.emplace_back(trim_job_text(*excerpt));
  }
  if (const auto* path = string_member(*o, "starter_attachment_digest_path"))
    digest.push_back("Aggregate starter attachment digest path: " + std::string(*path));
  if (const auto* id = string_member(*o, "starter_attachment_digest_artifact_id"))
    digest.push_back("Aggregate starter attachment digest artifact: " + std::string(*id));
  std::string digest_part = join_lines(digest);

  std::vector<std::string> items;
  if (const auto* list = o->if_contains("starter_attachment_artifacts"); list && list->is_array())
    for (const auto& element : list->get_array())
      if (const auto* item = element.if_object())
        if (auto line = attachment_line(*item)) items.push_back(std::move(*line));
  // The guidance below speaks of listed artifacts, so it is left out when there are none.
  if (items.empty()) return digest_part;

  std::vector<std::string> lines;
  if (!blank(digest_part)) lines.push_back(digest_part);
  lines.emplace_back("Starter attachment artifacts:");
  lines.emplace_back(
      "Prefer `starter_attachment_digest_excerpt` first when present as the immediate compact "
      "starter-document overview.");
  lines.emplace_back(
      "Prefer `starter_attachment_digest_path` first when present as the directly readable aggregate "
      "starter-document overview.");
  lines.emplace_back(
      "Use `starter_attachment_digest_artifact_id` next when artifact-oriented tooling is available.");
  lines.emplace_back(
      "Prefer `starter_attachment.summary` artifact ids first when available; use the full extracted text "
      "artifacts only when you need more detail.");
  lines.emplace_back("Prefer these durable artifact references before falling back to raw workspace paths.");
  for (auto& item : items) lines.push_back(std::move(item));
  return join_lines(lines);
}

// A lower rank is listed earlier: "x-summary" gives 0, "x-text" 1, anything else 2. Only the
// ending counts, and case matters.
std::int32_t starter_attachment_artifact_priority(std::string_view artifact_id) {
  if (artifact_id.ends_with("-summary")) return 0;
  if (artifact_id.ends_with("-text")) return 1;
  return 2;
}

}  // namespace job
