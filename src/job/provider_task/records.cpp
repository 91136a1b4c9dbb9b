#include "job/provider_task/records.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The provider task records' JSON forms, members in write order; `missing_order` is the order in which a
// missing required member is reported.
namespace internal::jsonx {

template <>
struct RecordForm<job::ProviderTaskSpec> {
  using R = job::ProviderTaskSpec;
  static constexpr std::string_view name = "ProviderTaskSpec";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("title", &R::title),
      field("kind", &R::kind),
      field("prompt", &R::prompt),
      field("priority", &R::priority),
      field("requires_review", &R::requires_review),
      field("target_pages", &R::target_pages),
  };
  static constexpr std::array<std::string_view, 7> missing_order{
      "title", "target_pages", "requires_review", "prompt", "priority", "kind", "id"};
};

template <>
struct RecordForm<job::ProviderTaskBatch> {
  using R = job::ProviderTaskBatch;
  static constexpr std::string_view name = "ProviderTaskBatch";
  static constexpr auto fields = std::tuple{
      field("goal_id", &R::goal_id),
      field("goal", &R::goal),
      field("summary", &R::summary),
      field("tasks", &R::tasks),
  };
  static constexpr std::array<std::string_view, 4> missing_order{"tasks", "summary", "goal_id", "goal"};
};

template <>
struct RecordForm<job::ProviderTaskWorkerContext> {
  using R = job::ProviderTaskWorkerContext;
  static constexpr std::string_view name = "ProviderTaskWorkerContext";
  static constexpr auto fields = std::tuple{
      field("book_id", &R::book_id),
      field("workspace_root", &R::workspace_root),
      field("task_id", &R::task_id),
      field("prompt", &R::prompt),
      field("policy", &R::policy),
      field("routines", &R::routines),
      field("skill_paths", &R::skill_paths),
      field("context_pages", &R::context_pages),
      field("active_memory", &R::active_memory),
      field("user_memory", &R::user_memory),
      field("working_memory", &R::working_memory),
      field("memory_summary", &R::memory_summary),
      field("output_contract", &R::output_contract),
  };
  static constexpr std::array<std::string_view, 13> missing_order{
      "workspace_root", "working_memory", "user_memory",  "task_id",         "skill_paths",
      "routines",       "prompt",         "policy",       "output_contract", "memory_summary",
      "context_pages",  "book_id",        "active_memory"};
};

template <>
struct RecordForm<job::ProviderTaskMemoryCandidate> {
  using R = job::ProviderTaskMemoryCandidate;
  static constexpr std::string_view name = "ProviderTaskMemoryCandidate";
  static constexpr auto fields = std::tuple{
      field("kind", &R::kind),
      field("title", &R::title),
      field("detail", &R::detail),
      field("durable", &R::durable),
      field("target_page", &R::target_page),
  };
  static constexpr std::array<std::string_view, 4> missing_order{"title", "kind", "durable", "detail"};
};

template <>
struct RecordForm<job::ProviderTaskResult> {
  using R = job::ProviderTaskResult;
  static constexpr std::string_view name = "ProviderTaskResult";
  static constexpr auto fields = std::tuple{
      field("task_id", &R::task_id),
      field("summary", &R::summary),
      field("artifacts", &R::artifacts),
      field("memory_candidates", &R::memory_candidates),
      field("requires_review", &R::requires_review),
      field("notify_vellmar", &R::notify_vellmar),
  };
  static constexpr std::array<std::string_view, 6> missing_order{
      "task_id", "summary", "requires_review", "notify_vellmar", "memory_candidates", "artifacts"};
};

template <>
struct RecordForm<job::ProviderTaskPersistOutcome> {
  using R = job::ProviderTaskPersistOutcome;
  static constexpr std::string_view name = "ProviderTaskPersistOutcome";
  static constexpr auto fields = std::tuple{
      field("log_path", &R::log_path),           field("updated_pages", &R::updated_pages),
      field("review_queued", &R::review_queued), field("notify_vellmar", &R::notify_vellmar),
      field("evidence_id", &R::evidence_id),
  };
  static constexpr std::array<std::string_view, 5> missing_order{"updated_pages", "review_queued",
                                                                 "notify_vellmar", "log_path", "evidence_id"};
};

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

bool ProviderTaskMemoryCandidate::equal(const ProviderTaskMemoryCandidate& other) const {
  return kind == other.kind && title == other.title && detail == other.detail && durable == other.durable &&
         target_page == other.target_page;
}

boost::json::value ProviderTaskMemoryCandidate::to_json() const { return write_record(*this); }

ProviderTaskMemoryCandidate ProviderTaskMemoryCandidate::from_json(const boost::json::value& v,
                                                                   const JsonPath& path) {
  return read_record<ProviderTaskMemoryCandidate>(v, path);
}

JSONX_RECORD_CODECS(ProviderTaskResult)
JSONX_RECORD_WRITERS(ProviderTaskPersistOutcome)

ProviderTaskPersistOutcome ProviderTaskPersistOutcome::from_json(const boost::json::value& v,
                                                                 const JsonPath& path) {
  return read_record<ProviderTaskPersistOutcome>(v, path);
}

}  // namespace job
