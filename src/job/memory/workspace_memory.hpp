#pragma once
// Mirrors the hand-written part of a run workspace's MEMORY.md into one "workspace.note" memory per run
// ("workspace-memory:<run id>"). The text between the first "<!-- tarnwick:memory:start -->" and the first
// "<!-- tarnwick:memory:end -->" after it does not count. The file is only read, never written.
//
// Runs before every checkpoint commit of a run workspace (installed as the run workspace's memory refresh)
// and after the run memory capture when a run finishes. A sync whose note is already stored as it would
// write it saves nothing, so the many checkpoints of a run do not rewrite memories.json each time.

#include <string>
#include <string_view>

#include "job/store/records.hpp"
#include "platform/loop/async.hpp"

namespace job {

class SystemStore;

inline constexpr std::string_view kWorkspaceMemoryStartMarker = "<!-- tarnwick:memory:start -->";
inline constexpr std::string_view kWorkspaceMemoryEndMarker = "<!-- tarnwick:memory:end -->";

// Nothing without a workspace directory; else the sync with the run's source workspace root: the parent
// run's workspace directory, else the job's configured workspace root, else ".". Raises the memory
// service's errors.
platform::Task<void> refresh_run_workspace_memory(SystemStore& store, JobDefinition definition, JobRun run);
// Reads <workspace_dir>/MEMORY.md (a missing, unreadable, non-UTF-8, non-regular or oversized file counts as
// empty) and saves, replaces or archives the run's note. Never raises a file error.
platform::Task<void> sync_manual_workspace_memory(SystemStore& store, JobDefinition definition, JobRun run,
                                                  std::string source_workspace_root,
                                                  std::string workspace_dir);
// The text outside the first marked region, trimmed; the whole text trimmed when the region is incomplete.
std::string manual_memory_content(std::string_view text);

}  // namespace job
