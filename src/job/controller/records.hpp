#pragma once
// The records a controller job keeps beside the job store: one state per controller run, the iterations
// opened for the run and its steps, the decisions taken on step outputs and the lineage edges between
// iterations. Each lives in its own store file (controller_states.json, controller_iterations.json,
// controller_decisions.json, controller_lineage.json, see job/entity_files.hpp).
//
// Writers emit keys in declaration order and leave absent optional fields out (never null). Readers take an
// object, ignore unknown keys, refuse JSON null in an optional field like any wrong type, and report the
// first missing required key in the fixed order each from_json names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/store/record_reader.hpp"
#include "job/time.hpp"

namespace job {

struct JobControllerState {
  static constexpr std::string_view type_name = "JobControllerState";

  std::string controller_job_id;
  std::string controller_run_id;  // the map key
  std::string family;
  std::optional<std::string> profile_id;
  std::string objective;
  std::vector<std::string> active_iteration_ids;
  std::vector<std::string> accepted_iteration_ids;
  std::vector<std::string> rejected_iteration_ids;
  std::optional<std::string> best_iteration_id;
  std::vector<std::string> frontier;
  boost::json::value metadata;  // any JSON value, null included
  JobTime created_at = 0;
  JobTime updated_at = 0;

  std::string store_key() const { return controller_run_id; }
  boost::json::value to_json() const;
  // Missing-key order: updated_at, rejected_iteration_ids, objective, metadata, frontier, family,
  // created_at, controller_run_id, controller_job_id, active_iteration_ids, accepted_iteration_ids.
  static JobControllerState from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const JobControllerState&, const JobControllerState&) = default;
};

struct JobControllerIteration {
  static constexpr std::string_view type_name = "JobControllerIteration";

  std::string id;
  std::string controller_job_id;
  std::string controller_run_id;
  std::optional<std::string> parent_iteration_id;
  std::string title;
  std::string hypothesis;
  std::string status;  // "active", "pending", "waiting_input", "completed", "failed", "cancelled"
  std::optional<std::string> decision;
  std::vector<std::string> child_job_ids;
  std::vector<std::string> child_run_ids;
  boost::json::value metadata;
  JobTime created_at = 0;
  JobTime updated_at = 0;

  std::string store_key() const { return id; }
  boost::json::value to_json() const;
  // Missing-key order: updated_at, title, status, metadata, id, hypothesis, created_at, controller_run_id,
  // controller_job_id, child_run_ids, child_job_ids.
  static JobControllerIteration from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const JobControllerIteration&, const JobControllerIteration&) = default;
};

struct JobControllerDecision {
  static constexpr std::string_view type_name = "JobControllerDecision";

  std::string id;
  std::string controller_job_id;
  std::string controller_run_id;
  std::string iteration_id;
  std::string step_id;
  std::string verdict;
  std::optional<std::string> reason;
  std::optional<std::string> next_action;
  boost::json::value metadata;
  JobTime created_at = 0;
  JobTime updated_at = 0;

  std::string store_key() const { return id; }
  boost::json::value to_json() const;
  // Missing-key order: verdict, updated_at, step_id, metadata, iteration_id, id, created_at,
  // controller_run_id, controller_job_id.
  static JobControllerDecision from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const JobControllerDecision&, const JobControllerDecision&) = default;
};

struct JobControllerLineageEdge {
  static constexpr std::string_view type_name = "JobControllerLineageEdge";

  std::string id;
  std::string controller_job_id;
  std::string from_iteration_id;
  std::string to_iteration_id;
  std::string edge_kind;  // "step" from the root to a step, "branches" (or the decision's own) to a next one
  boost::json::value metadata;
  JobTime created_at = 0;

  std::string store_key() const { return id; }
  boost::json::value to_json() const;
  // Missing-key order: to_iteration_id, metadata, id, from_iteration_id, edge_kind, created_at,
  // controller_job_id.
  static JobControllerLineageEdge from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const JobControllerLineageEdge&, const JobControllerLineageEdge&) = default;
};

// The map keys.
inline std::string store_key(const JobControllerState& s) { return s.controller_run_id; }
inline std::string store_key(const JobControllerIteration& i) { return i.id; }
inline std::string store_key(const JobControllerDecision& d) { return d.id; }
inline std::string store_key(const JobControllerLineageEdge& e) { return e.id; }

}  // namespace job
