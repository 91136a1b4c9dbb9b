/*
 * Turns the outcome of a succeeded run into long-term memories: one for its summary and one for
 * each report-like artifact with text that isn't blank. The shared values are gathered once in a
 * RunMemoryContext, from which both kinds of request start before adding their own title, content,
 * metadata and scope. MemoryService then stores the requests one after another. The remaining
 * functions read settings from the job's config, build scopes and titles, and find the artifact a
 * memory came from.
 */
#include "job/memory/run_memory.hpp"

#include <algorithm>

#include "job/chat/notify_target.hpp"
#include "job/memory/service.hpp"
#include "job/store/artifact_store.hpp"
#include "job/store/store.hpp"
#include "platform/text/utf.hpp"

namespace job {

using platform::Task;

namespace {

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// A present value as a one-element array, an absent one as null.
boost::json::value optional_as_array(const std::optional<std::string>& value) {
  // An empty string counts as present and gives an array holding an empty string.
  if (!value) return nullptr;
  return boost::json::array{boost::json::string(*value)};
}

// What every memory of one run shares.
struct RunMemoryContext {
  // The run's own directory or, failing that, the workspace in the job's config.
  std::optional<std::string> workspace;
  std::optional<std::string> family;
  std::optional<std::string> template_name;
  // Starts with the job's kind, so it is not empty even for a job without tags.
  std::vector<std::string> tags;
  std::optional<JobNotifyTarget> target;
};

RunMemoryContext run_memory_context(const JobDefinition& definition, const JobRun& run) {
  RunMemoryContext context;
  // The run's value wins whenever it is set, even if it is an empty string.
  context.workspace = run.workspace_dir ? run.workspace_dir : compiled_job_workspace(definition);
  context.family = compiled_job_family(definition);
  context.template_name = compiled_job_template(definition);
  context.tags.push_back(definition.kind);
  context.tags.insert(context.tags.end(), definition.tags.begin(), definition.tags.end());
  // Family and template become tags unless they are unset or already there. Kind "k", tags ["a"],
  // family "a" and template "t" give ["k", "a", "t"].
  for (const auto* extra : {&context.family, &context.template_name})
    if (*extra && !contains(context.tags, **extra)) context.tags.push_back(**extra);
  context.target = parse_job_notify_target(definition.config);
  return context;
}

MemoryWriteRequest base_request(const RunMemoryContext& context) {
  MemoryWriteRequest request;
  request.tags = context.tags;
  request.workspace = context.workspace;
  // Without a notify target the four fields stay unset, so the memory isn't tied to a chat.
  if (context.target) {
    request.channel_id = context.target->channel_id;
    request.account_id = context.target->account_id;
    request.recipient = context.target->recipient;
    request.thread_id = context.target->thread_id;
  }
  return request;
}

MemoryWriteRequest summary_request(const RunMemoryContext& context, const JobDefinition& definition,
                                   const JobRun& run) {
  MemoryWriteRequest request = base_request(context);
  request.kind = "job.summary";
  request.title = "Job summary: " + definition.id;
  // The summary is dereferenced without a check, so callers must make sure it is set;
  // capture_successful_run_memories does so.
  request.content = summarize_memory_content(*run.summary, kCapturedMemoryContentLimit);
  request.metadata = boost::json::object{{"job_id", definition.id},
                                         {"run_id", run.id},
                                         {"status", run_status_name(run.status)},
                                         {"family", optional_as_array(context.family)},
                                         {"template", optional_as_array(context.template_name)}};
  request.scope = compiled_job_memory_scope(definition);
  return request;
}

MemoryWriteRequest report_request(const RunMemoryContext& context, const JobDefinition& definition,
                                  const JobRun& run, const ArtifactRecord& artifact, std::string_view text) {
  MemoryWriteRequest request = base_request(context);
  request.kind = "job.report";
  request.title = report_memory_title(artifact);
  request.content = summarize_memory_content(text, kCapturedMemoryContentLimit);
  request.metadata = boost::json::object{{"job_id", definition.id},
                                         {"run_id", run.id},
                                         {"artifact_id", artifact.id},
                                         {"artifact_type", artifact.artifact_type},
                                         {"logical_key", optional_as_array(artifact.logical_key)},
                                         {"family", optional_as_array(context.family)},
                                         {"template", optional_as_array(context.template_name)}};
  // The artifact's own scope entries follow those of the job, without repeating them.
  request.scope = compiled_job_memory_scope(definition, artifact.scope);
  // This link is what source_artifact_for_memory later follows back to the artifact.
  request.source_artifact_id = artifact.id;
  return request;
}

}  // namespace

// The store outlives every task of the job system.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<std::vector<MemoryRecord>> capture_successful_run_memories(SystemStore& store, JobDefinition definition,
                                                                JobRun run, JobTime now) {
  // The definition and the run are taken by value, so the coroutine keeps its own copies across
  // the awaits below. The store is held by reference.
  std::vector<MemoryRecord> saved;
  // A run with another status saves nothing and returns the empty list.
  if (run.status != RunStatus::Succeeded) co_return saved;
  const RunMemoryContext context = run_memory_context(definition, run);
  MemoryService memories(store);
  if (run.summary && !platform::utf::is_blank(*run.summary)) {
    // The id is built from the run id, so capturing the same run again asks for the same id and
    // not a new one.
    saved.push_back(co_await memories.remember(summary_request(context, definition, run),
                                               "memory.run." + run.id + ".summary", now));
  }
  ArtifactStore artifacts(store);
  ArtifactQuery of_run;
  // Limits the listing to what this run produced.
  of_run.run_id = run.id;
  for (const auto& artifact : artifacts.list(of_run)) {
    // Tested before the read, so the text of other artifacts isn't loaded.
    if (!report_like_artifact(artifact)) continue;
    std::optional<std::string> text = co_await artifacts.read_text(artifact.id);
    // A missing text and a blank one are skipped alike, and the loop goes on with the next
    // artifact.
    if (!text || platform::utf::is_blank(*text)) continue;
    saved.push_back(co_await memories.remember(report_request(context, definition, run, artifact, *text),
                                               "memory.run." + run.id + ".artifact." + artifact.id, now));
  }
  co_return saved;
}

std::string summarize_memory_content(std::string_view text, std::int32_t limit) {
  // Trimming comes before the cut so that leading blanks don't use up the limit: "  abcdef" with a
  // limit of 4 gives "abcd".
  const std::string_view trimmed = platform::utf::trim_blanks(text);
  // A negative limit is raised to 0 because converting it to an unsigned size would make it huge
  // and the text would not be cut.
  return std::string(platform::utf::truncate_utf16(trimmed, static_cast<std::size_t>(std::max(limit, 0))));
}

std::vector<std::string> compiled_job_memory_scope(const JobDefinition& definition,
                                                   const std::vector<std::string>& extra) {
  // The order runs from general to specific. Job "j1" with family "f", template "t" and extra
  // ["jobs", "x"] gives ["jobs", "job:j1", "f", "template:t", "x"].
  std::vector<std::string> scope{"jobs", "job:" + definition.id};
  if (auto family = compiled_job_family(definition); family && !platform::utf::is_blank(*family))
    scope.push_back(*family);
  if (auto name = compiled_job_template(definition); name && !platform::utf::is_blank(*name))
    scope.push_back("template:" + *name);
  // Entries are checked against the growing list, so a repeat within extra is dropped too.
  for (const auto& entry : extra)
    if (!contains(scope, entry)) scope.push_back(entry);
  return scope;
}

bool report_like_artifact(const ArtifactRecord& artifact) {
  // Either test is enough: a type ending in ".report" counts whatever its content type, and so
  // does text content of another type. Both comparisons are case-sensitive.
  return artifact.artifact_type.ends_with(".report") || artifact.content_type.starts_with("text/");
}

std::string report_memory_title(const ArtifactRecord& artifact) {
  return "Job report: " + artifact.logical_key.value_or(artifact.artifact_type);
}

// Reads a config value without throwing. A value that isn't an object, a missing key and a member
// that isn't a string all give nullopt, so callers can't tell these apart. The result is a copy
// and doesn't depend on the JSON value's lifetime.
std::optional<std::string> json_string_field(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

std::optional<std::string> compiled_job_workspace(const JobDefinition& definition) {
  return json_string_field(definition.config, "workspace");
}
std::optional<std::string> compiled_job_family(const JobDefinition& definition) {
  return json_string_field(definition.config, "family");
}
std::optional<std::string> compiled_job_template(const JobDefinition& definition) {
  return json_string_field(definition.config, "template");
}

std::optional<ArtifactRecord> source_artifact_for_memory(const std::vector<ArtifactRecord>& artifacts,
                                                         const MemoryRecord& memory) {
  // A memory without a source is answered before the search; one whose artifact isn't in the list
  // also gives nullopt.
  if (!memory.source_artifact_id) return std::nullopt;
  for (const auto& artifact : artifacts)
    if (artifact.id == *memory.source_artifact_id) return artifact;
  return std::nullopt;
}

}  // namespace job
