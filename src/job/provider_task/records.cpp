/*
 * Maps the provider task records to and from JSON through one table per record. Each table pairs
 * keys with members, and a second list fixes which absent key is named first when several are
 * missing. The from_json and to_json members hold no logic of their own: they hand over to
 * read_record and write_record, which work from those tables. A change to a record's shape is
 * therefore made in its table and its missing order together, in step with the struct and the
 * order noted in the header.
 */
#include "job/provider_task/records.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The provider task records' JSON forms, members in write order; `missing_order` is the order in which a
// missing required member is reported.
namespace internal::jsonx {

// A present key of the wrong type fails before any missing key is looked for: {"priority":"5"}
// fails at /priority, not with the missing title.
JSONX_RECORD_FORM(job::ProviderTaskSpec, field("id", &R::id), field("title", &R::title),
                  field("kind", &R::kind), field("prompt", &R::prompt), field("priority", &R::priority),
                  field("requires_review", &R::requires_review), field("target_pages", &R::target_pages));
// This order differs from the write order, so {} reports title, not id.
JSONX_MISSING_ORDER(job::ProviderTaskSpec, "title", "target_pages", "requires_review", "prompt", "priority",
                    "kind", "id");

// Tasks decode as nested specs at their index, so {"tasks":[{}]} fails at /tasks/0 for its title
// before the batch's own missing goal_id is noticed.
JSONX_RECORD_FORM(job::ProviderTaskBatch, field("goal_id", &R::goal_id), field("goal", &R::goal),
                  field("summary", &R::summary), field("tasks", &R::tasks));
JSONX_MISSING_ORDER(job::ProviderTaskBatch, "tasks", "summary", "goal_id", "goal");

JSONX_RECORD_FORM(job::ProviderTaskWorkerContext, field("book_id", &R::book_id),
                  field("workspace_root", &R::workspace_root), field("task_id", &R::task_id),
                  field("prompt", &R::prompt), field("policy", &R::policy), field("routines", &R::routines),
                  field("skill_paths", &R::skill_paths), field("context_pages", &R::context_pages),
                  field("active_memory", &R::active_memory), field("user_memory", &R::user_memory),
                  field("working_memory", &R::working_memory), field("memory_summary", &R::memory_summary),
                  field("output_contract", &R::output_contract));
// The lists are required even when they have nothing to say: an empty array passes, a missing key
// fails.
JSONX_MISSING_ORDER(job::ProviderTaskWorkerContext, "workspace_root", "working_memory", "user_memory",
                    "task_id", "skill_paths", "routines", "prompt", "policy", "output_contract",
                    "memory_summary", "context_pages", "book_id", "active_memory");

JSONX_RECORD_FORM(job::ProviderTaskMemoryCandidate, field("kind", &R::kind), field("title", &R::title),
                  field("detail", &R::detail), field("durable", &R::durable),
                  field("target_page", &R::target_page));
// The target_page key is absent from this list because it is the optional member; a candidate
// without it decodes to an empty optional.
JSONX_MISSING_ORDER(job::ProviderTaskMemoryCandidate, "title", "kind", "durable", "detail");

JSONX_RECORD_FORM(job::ProviderTaskResult, field("task_id", &R::task_id), field("summary", &R::summary),
                  field("artifacts", &R::artifacts), field("memory_candidates", &R::memory_candidates),
                  field("requires_review", &R::requires_review), field("notify_vellmar", &R::notify_vellmar));
// With both summary and artifacts missing, the error names summary, which stands earlier here.
JSONX_MISSING_ORDER(job::ProviderTaskResult, "task_id", "summary", "requires_review", "notify_vellmar",
                    "memory_candidates", "artifacts");

JSONX_RECORD_FORM(job::ProviderTaskPersistOutcome, field("log_path", &R::log_path),
                  field("updated_pages", &R::updated_pages), field("review_queued", &R::review_queued),
                  field("notify_vellmar", &R::notify_vellmar), field("evidence_id", &R::evidence_id));
JSONX_MISSING_ORDER(job::ProviderTaskPersistOutcome, "updated_pages", "review_queued", "notify_vellmar",
                    "log_path", "evidence_id");

}  // namespace internal::jsonx

namespace job {

using internal::jsonx::read_record;
using internal::jsonx::write_record;

JSONX_RECORD_CODECS(ProviderTaskSpec)

ProviderTaskBatch ProviderTaskBatch::from_json(const boost::json::value& v, const JsonPath& path) {
  return read_record<ProviderTaskBatch>(v, path);
}

ProviderTaskWorkerContext ProviderTaskWorkerContext::from_json(const boost::json::value& v,
                                                               const JsonPath& path) {
  return read_record<ProviderTaskWorkerContext>(v, path);
}

// Compares member by member, so a member added to the struct must be added here as well, or
// candidates differing in it alone would count as equal.
bool ProviderTaskMemoryCandidate::equal(const ProviderTaskMemoryCandidate& other) const {
  return kind == other.kind && title == other.title && detail == other.detail && durable == other.durable &&
         target_page == other.target_page;
}

boost::json::value ProviderTaskMemoryCandidate::to_json() const { return write_record(*this); }

ProviderTaskMemoryCandidate ProviderTaskMemoryCandidate::from_json(const boost::json::value& v,
                                                                   const JsonPath& path) {
  return read_record<ProviderTaskMemoryCandidate>(v, path);
}

// The result gets both directions from one macro; the outcome takes its writer from the next one
// and has its from_json written out below.
JSONX_RECORD_CODECS(ProviderTaskResult)
JSONX_RECORD_WRITERS(ProviderTaskPersistOutcome)

ProviderTaskPersistOutcome ProviderTaskPersistOutcome::from_json(const boost::json::value& v,
                                                                 const JsonPath& path) {
  return read_record<ProviderTaskPersistOutcome>(v, path);
}

}  // namespace job
