#include "job/provider_task/records.hpp"

#include <string>
#include <utility>
#include <vector>

namespace job {

namespace {

using Strings = std::vector<std::string>;

boost::json::array strings_json(const Strings& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

boost::json::value ProviderTaskSpec::to_json() const {
  return boost::json::object{{"id", id},
                             {"title", title},
                             {"kind", kind},
                             {"prompt", prompt},
                             {"priority", priority},
                             {"requires_review", requires_review},
                             {"target_pages", strings_json(target_pages)}};
}

ProviderTaskSpec ProviderTaskSpec::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "ProviderTaskSpec");
  auto id = r.get<std::string>("id");
  auto title = r.get<std::string>("title");
  auto kind = r.get<std::string>("kind");
  auto prompt = r.get<std::string>("prompt");
  auto priority = r.get<std::int32_t>("priority");
  auto requires_review = r.get<bool>("requires_review");
  auto target_pages = r.get<Strings>("target_pages");
  r.require({"title", "target_pages", "requires_review", "prompt", "priority", "kind", "id"});
  return ProviderTaskSpec{.id = std::move(*id),
                          .title = std::move(*title),
                          .kind = std::move(*kind),
                          .prompt = std::move(*prompt),
                          .priority = *priority,
                          .requires_review = *requires_review,
                          .target_pages = std::move(*target_pages)};
}

ProviderTaskBatch ProviderTaskBatch::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "ProviderTaskBatch");
  auto goal_id = r.get<std::string>("goal_id");
  auto goal = r.get<std::string>("goal");
  auto summary = r.get<std::string>("summary");
  auto tasks = r.get<std::vector<ProviderTaskSpec>>("tasks");
  r.require({"tasks", "summary", "goal_id", "goal"});
  return ProviderTaskBatch{.goal_id = std::move(*goal_id),
                           .goal = std::move(*goal),
                           .summary = std::move(*summary),
                           .tasks = std::move(*tasks)};
}

ProviderTaskWorkerContext ProviderTaskWorkerContext::from_json(const boost::json::value& v,
                                                               const JsonPath& path) {
  RecordReader r(v, path, "ProviderTaskWorkerContext");
  auto book_id = r.get<std::string>("book_id");
  auto workspace_root = r.get<std::string>("workspace_root");
  auto task_id = r.get<std::string>("task_id");
  auto prompt = r.get<std::string>("prompt");
  auto policy = r.get<Strings>("policy");
  auto routines = r.get<Strings>("routines");
  auto skill_paths = r.get<Strings>("skill_paths");
  auto context_pages = r.get<Strings>("context_pages");
  auto active_memory = r.get<Strings>("active_memory");
  auto user_memory = r.get<Strings>("user_memory");
  auto working_memory = r.get<Strings>("working_memory");
  auto memory_summary = r.get<std::string>("memory_summary");
  auto output_contract = r.get<Strings>("output_contract");
  r.require({"workspace_root", "working_memory", "user_memory", "task_id", "skill_paths", "routines",
             "prompt", "policy", "output_contract", "memory_summary", "context_pages", "book_id",
             "active_memory"});
  return ProviderTaskWorkerContext{.book_id = std::move(*book_id),
                                   .workspace_root = std::move(*workspace_root),
                                   .task_id = std::move(*task_id),
                                   .prompt = std::move(*prompt),
                                   .policy = std::move(*policy),
                                   .routines = std::move(*routines),
                                   .skill_paths = std::move(*skill_paths),
                                   .context_pages = std::move(*context_pages),
                                   .active_memory = std::move(*active_memory),
                                   .user_memory = std::move(*user_memory),
                                   .working_memory = std::move(*working_memory),
                                   .memory_summary = std::move(*memory_summary),
                                   .output_contract = std::move(*output_contract)};
}

bool ProviderTaskMemoryCandidate::equal(const ProviderTaskMemoryCandidate& other) const {
  return kind == other.kind && title == other.title && detail == other.detail && durable == other.durable &&
         target_page == other.target_page;
}

boost::json::value ProviderTaskMemoryCandidate::to_json() const {
  boost::json::object out{{"kind", kind}, {"title", title}, {"detail", detail}, {"durable", durable}};
  if (target_page) out["target_page"] = *target_page;
  return out;
}

ProviderTaskMemoryCandidate ProviderTaskMemoryCandidate::from_json(const boost::json::value& v,
                                                                   const JsonPath& path) {
  RecordReader r(v, path, "ProviderTaskMemoryCandidate");
  auto kind = r.get<std::string>("kind");
  auto title = r.get<std::string>("title");
  auto detail = r.get<std::string>("detail");
  auto durable = r.get<bool>("durable");
  auto target_page = r.get<std::string>("target_page");
  r.require({"title", "kind", "durable", "detail"});
  return ProviderTaskMemoryCandidate{.kind = std::move(*kind),
                                     .title = std::move(*title),
                                     .detail = std::move(*detail),
                                     .durable = *durable,
                                     .target_page = std::move(target_page)};
}

boost::json::value ProviderTaskResult::to_json() const {
  boost::json::array candidates;
  candidates.reserve(memory_candidates.size());
  for (const auto& candidate : memory_candidates) candidates.push_back(candidate.to_json());
  return boost::json::object{{"task_id", task_id},
                             {"summary", summary},
                             {"artifacts", strings_json(artifacts)},
                             {"memory_candidates", std::move(candidates)},
                             {"requires_review", requires_review},
                             {"notify_vellmar", notify_vellmar}};
}

ProviderTaskResult ProviderTaskResult::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "ProviderTaskResult");
  auto task_id = r.get<std::string>("task_id");
  auto summary = r.get<std::string>("summary");
  auto artifacts = r.get<Strings>("artifacts");
  auto memory_candidates = r.get<std::vector<ProviderTaskMemoryCandidate>>("memory_candidates");
  auto requires_review = r.get<bool>("requires_review");
  auto notify_vellmar = r.get<bool>("notify_vellmar");
  r.require({"task_id", "summary", "requires_review", "notify_vellmar", "memory_candidates", "artifacts"});
  return ProviderTaskResult{.task_id = std::move(*task_id),
                            .summary = std::move(*summary),
                            .artifacts = std::move(*artifacts),
                            .memory_candidates = std::move(*memory_candidates),
                            .requires_review = *requires_review,
                            .notify_vellmar = *notify_vellmar};
}

boost::json::value ProviderTaskPersistOutcome::to_json() const {
  return boost::json::object{{"log_path", log_path},
                             {"updated_pages", strings_json(updated_pages)},
                             {"review_queued", review_queued},
                             {"notify_vellmar", notify_vellmar},
                             {"evidence_id", evidence_id}};
}

ProviderTaskPersistOutcome ProviderTaskPersistOutcome::from_json(const boost::json::value& v,
                                                                 const JsonPath& path) {
  RecordReader r(v, path, "ProviderTaskPersistOutcome");
  auto log_path = r.get<std::string>("log_path");
  auto updated_pages = r.get<Strings>("updated_pages");
  auto review_queued = r.get<bool>("review_queued");
  auto notify_vellmar = r.get<bool>("notify_vellmar");
  auto evidence_id = r.get<std::string>("evidence_id");
  r.require({"updated_pages", "review_queued", "notify_vellmar", "log_path", "evidence_id"});
  return ProviderTaskPersistOutcome{.log_path = std::move(*log_path),
                                    .updated_pages = std::move(*updated_pages),
                                    .review_queued = *review_queued,
                                    .notify_vellmar = *notify_vellmar,
                                    .evidence_id = std::move(*evidence_id)};
}

}  // namespace job
