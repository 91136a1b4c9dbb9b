#include "job/controller/records.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The controller's stored records, members in write order; `missing_order` is the order in which a missing
// required member is reported.
namespace internal::jsonx {

// The controller job and run a record belongs to.
template <class R>
constexpr auto owner_fields() {
  return std::tuple{field("controller_job_id", &R::controller_job_id),
                    field("controller_run_id", &R::controller_run_id)};
}

// The free-form metadata and the record's times.
template <class R>
constexpr auto stamp_fields() {
  return std::tuple{field("metadata", &R::metadata), field("created_at", &R::created_at),
                    field("updated_at", &R::updated_at)};
}

template <>
struct RecordForm<job::JobControllerState> {
  using R = job::JobControllerState;
  static constexpr std::string_view name = R::type_name;
  static constexpr auto fields = std::tuple_cat(
      owner_fields<R>(),
      std::tuple{field("family", &R::family), field("profile_id", &R::profile_id),
                 field("objective", &R::objective), field("active_iteration_ids", &R::active_iteration_ids),
                 field("accepted_iteration_ids", &R::accepted_iteration_ids),
                 field("rejected_iteration_ids", &R::rejected_iteration_ids),
                 field("best_iteration_id", &R::best_iteration_id), field("frontier", &R::frontier)},
      stamp_fields<R>());
};
JSONX_MISSING_ORDER(job::JobControllerState, "updated_at", "rejected_iteration_ids", "objective", "metadata",
                    "frontier", "family", "created_at", "controller_run_id", "controller_job_id",
                    "active_iteration_ids", "accepted_iteration_ids");

template <>
struct RecordForm<job::JobControllerIteration> {
  using R = job::JobControllerIteration;
  static constexpr std::string_view name = R::type_name;
  static constexpr auto fields = std::tuple_cat(
      std::tuple{field("id", &R::id)}, owner_fields<R>(),
      std::tuple{field("parent_iteration_id", &R::parent_iteration_id), field("title", &R::title),
                 field("hypothesis", &R::hypothesis), field("status", &R::status),
                 field("decision", &R::decision), field("child_job_ids", &R::child_job_ids),
                 field("child_run_ids", &R::child_run_ids)},
      stamp_fields<R>());
};
JSONX_MISSING_ORDER(job::JobControllerIteration, "updated_at", "title", "status", "metadata", "id",
                    "hypothesis", "created_at", "controller_run_id", "controller_job_id", "child_run_ids",
                    "child_job_ids");

template <>
struct RecordForm<job::JobControllerDecision> {
  using R = job::JobControllerDecision;
  static constexpr std::string_view name = R::type_name;
  static constexpr auto fields =
      std::tuple_cat(std::tuple{field("id", &R::id)}, owner_fields<R>(),
                     std::tuple{field("iteration_id", &R::iteration_id), field("step_id", &R::step_id),
                                field("verdict", &R::verdict), field("reason", &R::reason),
                                field("next_action", &R::next_action)},
                     stamp_fields<R>());
};
JSONX_MISSING_ORDER(job::JobControllerDecision, "verdict", "updated_at", "step_id", "metadata",
                    "iteration_id", "id", "created_at", "controller_run_id", "controller_job_id");

template <>
struct RecordForm<job::JobControllerLineageEdge> {
  using R = job::JobControllerLineageEdge;
  static constexpr std::string_view name = R::type_name;
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("controller_job_id", &R::controller_job_id),
      field("from_iteration_id", &R::from_iteration_id),
      field("to_iteration_id", &R::to_iteration_id),
      field("edge_kind", &R::edge_kind),
      field("metadata", &R::metadata),
      field("created_at", &R::created_at),
  };
};
JSONX_MISSING_ORDER(job::JobControllerLineageEdge, "to_iteration_id", "metadata", "id", "from_iteration_id",
                    "edge_kind", "created_at", "controller_job_id");

}  // namespace internal::jsonx

namespace job {

using internal::jsonx::read_record;

JSONX_RECORD_CODECS(JobControllerState, JobControllerIteration, JobControllerDecision)
JSONX_RECORD_WRITERS(JobControllerLineageEdge)
JobControllerLineageEdge JobControllerLineageEdge::from_json(const boost::json::value& v,
                                                             const JsonPath& path) {
  return read_record<JobControllerLineageEdge>(v, path);
}

}  // namespace job
