#include "job/memory/workspace_memory.hpp"

#include "job/engine/run_workspace.hpp"
#include "job/memory/service.hpp"
#include "job/store/store.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;

namespace {

JobTime run_time(const JobRun& run) { return run.finished_at.value_or(run.started_at.value_or(0)); }

std::string source_workspace_root(const SystemStore& store, const JobDefinition& definition,
                                  const JobRun& run) {
  if (run.parent_run_id) {
    if (auto parent = store.get_run(*run.parent_run_id); parent && parent->workspace_dir)
      return *parent->workspace_dir;
  }
  return configured_workspace_root(definition).value_or(".");
}

Task<std::string> read_memory_file(std::string path) {
  try {
    co_return trelmont::fsx::as_text(
        co_await trelmont::fsx::read_record_file(path, trelmont::fsx::bounds::kJobFileBytes));
  } catch (const std::exception& e) {
    trelmont::fsx::bounds::warn_if_refused(path, e);
    co_return std::string();  // a file that cannot be read is no manual memory
  }
}

MemoryWriteRequest note_request(const JobDefinition& definition, const JobRun& run, std::string content,
                                std::string_view source_root, std::string_view workspace_dir) {
  MemoryWriteRequest request;
  request.kind = "workspace.note";
  request.title = "Workspace memory for " + run.id;
  request.content = std::move(content);
  request.metadata = boost::json::object{
      {"job_id", definition.id}, {"run_id", run.id}, {"source_workspace", std::string(source_root)}};
  request.tags = {"workspace", "run", "memory"};
  request.scope = {"run:" + run.id, "job:" + definition.id};
  request.workspace = std::string(workspace_dir);
  return request;
}

// Whether `stored` is exactly the record that remembering `request` at `time` would store.
bool stored_as(const MemoryRecord& stored, const MemoryWriteRequest& request, JobTime time) {
  return stored.status == MemoryStatus::Active && !stored.archived_at && stored.created_at == time &&
         stored.updated_at == time && stored.kind == request.kind && stored.title == request.title &&
         stored.content == request.content && stored.metadata == request.metadata &&
         stored.tags == request.tags && stored.scope == request.scope &&
         stored.workspace == request.workspace && !stored.agent_id && !stored.channel_id &&
         !stored.account_id && !stored.recipient && !stored.thread_id && !stored.source_artifact_id;
}

}  // namespace

// The store outlives every task of the job system.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<void> refresh_run_workspace_memory(SystemStore& store, JobDefinition definition, JobRun run) {
  std::string source_root = source_workspace_root(store, definition, run);
  if (!run.workspace_dir) co_return;
  co_await sync_manual_workspace_memory(store, definition, run, std::move(source_root), *run.workspace_dir);
}

Task<void> sync_manual_workspace_memory(SystemStore& store, JobDefinition definition, JobRun run,
                                        std::string source_workspace_root, std::string workspace_dir) {
  const JobTime time = run_time(run);
  const std::string text = co_await read_memory_file(trelmont::pathx::join(workspace_dir, "MEMORY.md"));
  std::string content = manual_memory_content(text);
  std::string id = "workspace-memory:" + run.id;
  MemoryService memories(store);
  const std::optional<MemoryRecord> stored = memories.get(id);
  if (content.empty()) {
    if (stored && stored->status == MemoryStatus::Active) co_await memories.archive(std::move(id), time);
    co_return;
  }
  const JobTime created_at = stored ? stored->created_at : time;
  MemoryWriteRequest request =
      note_request(definition, run, std::move(content), source_workspace_root, workspace_dir);
  if (stored && stored_as(*stored, request, created_at)) co_return;
  co_await memories.remember(std::move(request), std::move(id), created_at);
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

std::string manual_memory_content(std::string_view text) {
  const std::size_t start = text.find(kWorkspaceMemoryStartMarker);
  const std::size_t end = text.find(kWorkspaceMemoryEndMarker);
  if (start == std::string_view::npos || end == std::string_view::npos || end < start)
    return platform::utf::trimmed(text);
  std::string joined(text.substr(0, start));
  joined.append(text.substr(end + kWorkspaceMemoryEndMarker.size()));
  return platform::utf::trimmed(joined);
}

}  // namespace job
