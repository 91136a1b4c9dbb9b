#pragma once
// What a succeeded run leaves in long-term memory: one "job.summary" memory from the run's summary and one
// "job.report" memory per report-like artifact of the run. Ids derive from the run and artifact ids, so a
// second capture of the same run replaces its memories instead of adding more.
//
//   memory.run.<run id>.summary                 the summary
//   memory.run.<run id>.artifact.<artifact id>  one report artifact

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/memory/records.hpp"
#include "job/store/artifacts.hpp"
#include "job/store/records.hpp"
#include "platform/loop/async.hpp"

namespace job {

class SystemStore;

inline constexpr std::int32_t kCapturedMemoryContentLimit = 4000;

// The saved memories, summary first, then the reports newest artifact first; empty (nothing read or
// written) unless the run Succeeded. Raises a failed artifact read or memory save at once.
platform::Task<std::vector<MemoryRecord>> capture_successful_run_memories(SystemStore& store,
                                                                          JobDefinition definition,
                                                                          JobRun run, JobTime now);

// The text trimmed of tab, LF, CR and space, then cut to `limit` UTF-16 code units (never inside a pair).
std::string summarize_memory_content(std::string_view text, std::int32_t limit);
// "jobs", "job:<id>", the family (when not blank), "template:<template>" (when not blank), then the extra
// entries not already listed.
std::vector<std::string> compiled_job_memory_scope(const JobDefinition& definition,
                                                   const std::vector<std::string>& extra = {});
// A type ending in ".report" or a content type starting with "text/" (both case-sensitive).
bool report_like_artifact(const ArtifactRecord& artifact);
// "Job report: " + the logical key (even an empty one), else the artifact type.
std::string report_memory_title(const ArtifactRecord& artifact);
// The member under `key` when `value` is an object and the member a string; unchanged.
std::optional<std::string> json_string_field(const boost::json::value& value, std::string_view key);
std::optional<std::string> compiled_job_workspace(const JobDefinition& definition);
std::optional<std::string> compiled_job_family(const JobDefinition& definition);
std::optional<std::string> compiled_job_template(const JobDefinition& definition);
// The artifact the memory was made from, when the list holds it.
std::optional<ArtifactRecord> source_artifact_for_memory(const std::vector<ArtifactRecord>& artifacts,
                                                         const MemoryRecord& memory);

}  // namespace job
