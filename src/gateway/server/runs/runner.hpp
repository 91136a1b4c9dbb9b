#pragma once
// What pipelines and coordinations share: the status of a run and of each of its steps (a pipeline stage,
// a coordination subtask), the step's agent run and its outcome, and the table that keeps the runs in
// creation order with a bound on the finished ones. Records are values: every change builds a new one.

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/protocol/decode.hpp"
#include "gateway/protocol/records.hpp"
#include "internal/jsonx/record.hpp"
#include "platform/json/value.hpp"

namespace gateway::server {

enum class RunStatus { Pending, Running, Completed, Failed, Cancelled };

std::string_view run_status_name(RunStatus status);
// Completed, failed or cancelled.
bool run_status_done(RunStatus status);

// The fields and changes of one step. `Self` is the step's own record.
template <class Self>
struct RunStep {
  std::string message;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  RunStatus status = RunStatus::Pending;
  std::optional<protocol::Json> result;
  std::optional<std::string> error;
  std::optional<std::int32_t> started_at;
  std::optional<std::int32_t> completed_at;

  Self start(std::int32_t now) const {
    Self s = self();
    s.status = RunStatus::Running;
    s.started_at = now;
    return s;
  }
  Self complete(protocol::Json value, std::int32_t now) const {
    Self s = ended(RunStatus::Completed, now);
    s.result = std::move(value);
    return s;
  }
  Self fail(std::string text, std::int32_t now) const {
    Self s = ended(RunStatus::Failed, now);
    s.error = std::move(text);
    return s;
  }
  bool is_done() const { return run_status_done(status); }

  // The agent run of the step: `input` in the step's folder with its model, in `session_key`.
  protocol::AgentParams agent_params(std::string input, std::string session_key, std::string run_id) const {
    protocol::AgentParams params;
    params.message = std::move(input);
    params.session_key = std::move(session_key);
    params.cwd = cwd;
    params.model = model;
    params.run_id = std::move(run_id);
    return params;
  }

 private:
  // Only the step's own record is one.
  RunStep() = default;
  friend Self;
  const Self& self() const { return static_cast<const Self&>(*this); }
  Self ended(RunStatus final_status, std::int32_t now) const {
    Self s = self();
    s.status = final_status;
    s.completed_at = now;
    return s;
  }
};

// The fields and changes of a whole run (a pipeline, a coordination). `Self` is the run's own record.
template <class Self>
struct RunRecord {
  RunStatus status = RunStatus::Pending;
  boost::json::object results;
  std::int32_t created_at = 0;
  std::optional<std::int32_t> started_at;
  std::optional<std::int32_t> completed_at;
  boost::json::object metadata;

  Self cancel(std::int32_t now) const { return ended(RunStatus::Cancelled, now); }
  bool is_done() const { return run_status_done(status); }

 protected:
  Self started(std::int32_t now) const {
    Self r = static_cast<const Self&>(*this);
    r.status = RunStatus::Running;
    r.started_at = now;
    return r;
  }
  Self ended(RunStatus final_status, std::int32_t now) const {
    Self r = static_cast<const Self&>(*this);
    r.status = final_status;
    r.completed_at = now;
    return r;
  }

 private:
  // Only the run's own record is one.
  RunRecord() = default;
  friend Self;
};

// The JSON forms of steps and runs: the groups of the shared members that each record places among its own
// (see internal::jsonx::RecordForm). A status is written as its name.
struct RunStatusWord {
  static protocol::Json encode(RunStatus status) { return protocol::Json(run_status_name(status)); }
};

// A member of `Self`'s form that `Self` inherits from `Base`.
template <class Self, class Conv = void, class M, class Base>
constexpr auto inherited_field(std::string_view key, M Base::* member) {
  return internal::jsonx::field<Conv, Self, M>(key, static_cast<M Self::*>(member));
}

// message, then model and cwd when present.
template <class Self>
constexpr auto run_step_request_fields() {
  using S = RunStep<Self>;
  return std::tuple{inherited_field<Self>("message", &S::message), inherited_field<Self>("model", &S::model),
                    inherited_field<Self>("cwd", &S::cwd)};
}

// status, then result and error when present.
template <class Self>
constexpr auto run_step_outcome_fields() {
  using S = RunStep<Self>;
  return std::tuple{inherited_field<Self, RunStatusWord>("status", &S::status),
                    inherited_field<Self>("result", &S::result), inherited_field<Self>("error", &S::error)};
}

// started_at and completed_at when present.
template <class Self>
constexpr auto run_step_times_fields() {
  using S = RunStep<Self>;
  return std::tuple{inherited_field<Self>("started_at", &S::started_at),
                    inherited_field<Self>("completed_at", &S::completed_at)};
}

// status, results, created_at, started_at and completed_at when present, metadata.
template <class Self>
constexpr auto run_record_state_fields() {
  using S = RunRecord<Self>;
  return std::tuple{inherited_field<Self, RunStatusWord>("status", &S::status),
                    inherited_field<Self>("results", &S::results),
                    inherited_field<Self>("created_at", &S::created_at),
                    inherited_field<Self>("started_at", &S::started_at),
                    inherited_field<Self>("completed_at", &S::completed_at),
                    inherited_field<Self>("metadata", &S::metadata)};
}

// What a step's agent run ended with: the result object, or the error of a failed run.
using AgentOutcome = std::variant<protocol::Json, protocol::ErrorShape>;

// Calls `on_result` with the result of a completed agent run, or `on_error` with a failed run's message.
template <class OnResult, class OnError>
void settle_outcome(AgentOutcome outcome, OnResult&& on_result, OnError&& on_error) {
  if (auto* result = std::get_if<protocol::Json>(&outcome)) {
    on_result(std::move(*result));
  } else {
    on_error(std::get<protocol::ErrorShape>(outcome).message);
  }
}

// Removes the oldest finished records (creation order) until at most `kept` finished ones remain.
template <class T>
void drop_oldest_finished(std::vector<T>& records, std::size_t kept) {
  auto finished = static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [](const T& r) { return r.is_done(); }));
  for (auto it = records.begin(); finished > kept && it != records.end();) {
    if (it->is_done()) {
      it = records.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
}

// Runs in creation order under the id `Id` names. Past `finished_kept` finished runs, the oldest finished
// one is dropped after each change.
template <class T, std::string T::* Id>
class RunTable {
 public:
  explicit RunTable(std::size_t finished_kept) : finished_kept_(finished_kept) {}

  // The new run as it was added.
  T add(T record) {
    records_.push_back(std::move(record));
    T out = records_.back();
    trim();
    return out;
  }
  std::optional<T> get(const std::string& id) const {
    auto it = std::find_if(records_.begin(), records_.end(), [&](const T& r) { return r.*Id == id; });
    if (it == records_.end()) return std::nullopt;
    return *it;
  }
  const std::vector<T>& list() const { return records_; }
  // Stores `change(run)` in the run's place: the new run, or none for an unknown id.
  template <class Change>
  std::optional<T> update(const std::string& id, Change&& change) {
    auto it = std::find_if(records_.begin(), records_.end(), [&](const T& r) { return r.*Id == id; });
    if (it == records_.end()) return std::nullopt;
    *it = change(*it);
    T out = *it;
    trim();
    return out;
  }

 private:
  void trim() { drop_oldest_finished(records_, finished_kept_); }

  std::size_t finished_kept_;
  std::vector<T> records_;
};

// The decoder of a JSON object of JSON values.
boost::json::object decode_json_object(const protocol::Json& v, const protocol::Path& path);

// The array's items decoded with T::from_json, each at its index; an error when the value is no array.
template <class T>
std::vector<T> decode_record_list(const protocol::Json& value, const protocol::Path& at) {
  if (!value.is_array()) protocol::decode_fail(at, std::string(platform::json::kExpectedArray));
  std::vector<T> list;
  const auto& items = value.get_array();
  for (std::size_t i = 0; i < items.size(); ++i)
    list.push_back(T::from_json(items[i], protocol::with_index(at, i)));
  return list;
}

}  // namespace gateway::server
