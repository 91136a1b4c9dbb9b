#pragma once
// The texts a model sees for an analysis step: the user prompt assembled from the step's prompt and its
// context, the default system prompt (the built-in persona, then the analysis instructions), the long-term
// memory block and the starter-attachment block. All pure text building, except the memory block, which
// asks the memory service of the store. Nothing here fails: missing keys and values of unexpected JSON types
// only make sections or lines disappear.
//
// The user prompt is these sections, the blank ones dropped, joined with a blank line: the step prompt, the
// preferred-skills line, the loaded-skills block, the memory block, "Step metadata:", the starter
// attachments, the resume instruction, "Job id: ", "Run id: ", "Step id: ", "Initial input:" and "Previous
// step outputs:" (one "[<step id>] <compact output JSON>" line per earlier step, in their order).

#include <cstdint>
#include <string>
#include <string_view>

#include "job/analysis/config.hpp"
#include "job/engine/engine.hpp"
#include "job/memory/records.hpp"

namespace job {

class SystemStore;

inline constexpr std::string_view kAnalysisMemoryTitle = "Relevant long-term memory for this step";
inline constexpr std::string_view kResumeGuidance =
    "Treat the resume instruction as authoritative operator guidance. Interpret it directly and adapt your "
    "approach accordingly. If it authorizes assumptions, best-effort estimation, or proceeding without "
    "further "
    "user input, follow that guidance and make clearly labeled assumptions unless completion would require "
    "inventing core facts.";

std::string build_analysis_prompt(const WorkflowStepContext& context, const AnalysisStepConfig& config,
                                  std::string_view skills_block, std::string_view memory_block);
std::string analysis_system_prompt(const AnalysisStepConfig& config);
std::string default_analysis_system_prompt();

MemoryQuery analysis_memory_query(const WorkflowStepContext& context, const AnalysisStepConfig& config);
std::string analysis_memory_search_text(const WorkflowStepContext& context, const AnalysisStepConfig& config);
// The hits of a search (at most 4), else the 4 most recently updated matching memories, else "".
std::string analysis_memory_prompt(SystemStore& store, const WorkflowStepContext& context,
                                   const AnalysisStepConfig& config);

std::string render_starter_attachment_artifacts_prompt(const boost::json::value& input);
// 0 for an id ending in "-summary", 1 for "-text", else 2.
std::int32_t starter_attachment_artifact_priority(std::string_view artifact_id);

}  // namespace job
