/*
 * Builds the states of an agent run and keeps the runs in a bounded in-memory table. A run starts
 * as running; completed and failed each return an ended copy, which changes the table only once it
 * is put back under the same id. The table pairs a map by id with a map by sequence number, and
 * the two must always hold the same runs.
 */
#include "gateway/server/runs/agent_run.hpp"

#include <boost/json.hpp>
#include <utility>

#include "internal/jsonx/record.hpp"

namespace internal::jsonx {

JSONX_RECORD_FORM(gateway::server::AgentRun, field("run_id", &R::run_id),
                  field("session_key", &R::session_key), field("status", &R::status),
                  field("created_at", &R::created_at), field("completed_at", &R::completed_at),
                  field("result", &R::result), field("error", &R::error));

}  // namespace internal::jsonx

namespace gateway::server {

JSONX_RECORD_WRITERS(AgentRun)

AgentRun AgentRun::running(std::string run_id, std::string session_key, std::int32_t now) {
  return AgentRun{std::move(run_id), std::move(session_key), "running",   now,
                  std::nullopt,      std::nullopt,           std::nullopt};
}

namespace {

// The run ended at `now` with the final status given.
AgentRun ended(AgentRun run, const char* status, std::int32_t now) {
  run.status = status;
  run.completed_at = now;
  return run;
}

}  // namespace

AgentRun AgentRun::completed(protocol::Json value, std::int32_t now) const {
  AgentRun out = ended(*this, "completed", now);
  out.result = std::move(value);
  return out;
}

AgentRun AgentRun::failed(protocol::ErrorShape why, std::int32_t now) const {
  AgentRun out = ended(*this, "failed", now);
  out.error = std::move(why);
  return out;
}

// The finished state is read before `run` is moved away.
void AgentRunTable::put(AgentRun run) {
  const bool done = run.finished();
  auto it = runs_.find(run.run_id);
  if (it != runs_.end()) {
    // Uncounting the old entry first keeps finished_ right when a finished run replaces another.
    // The entry keeps its sequence number, and so its place in the list.
    if (it->second.run.finished()) --finished_;
    it->second.run = std::move(run);
  } else {
    const auto seq = next_seq_++;
    order_.emplace(seq, run.run_id);
    std::string id = run.run_id;
    runs_.emplace(std::move(id), Entry{seq, std::move(run)});
  }
  if (done) ++finished_;
  while (finished_ > finished_kept_) drop_oldest_finished();
}

// Oldest means first recorded, not first ended, and running runs are skipped. With two kept and A
// running, then B, C and D finished, B goes.
void AgentRunTable::drop_oldest_finished() {
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    auto run = runs_.find(it->second);
    if (run->second.run.finished()) {
      runs_.erase(run);
      order_.erase(it);
      --finished_;
      return;
    }
  }
}

// The pointer lasts until the run is dropped, and a put under the same id changes what it shows.
const AgentRun* AgentRunTable::get(const std::string& run_id) const {
  auto it = runs_.find(run_id);
  return it == runs_.end() ? nullptr : &it->second.run;
}

std::vector<AgentRun> AgentRunTable::list() const {
  std::vector<AgentRun> out;
  out.reserve(order_.size());
  for (const auto& [seq, id] : order_) out.push_back(runs_.at(id).run);
  return out;
}

protocol::Json AgentRunTable::list_json() const {
  boost::json::array runs;
  for (const auto& [seq, id] : order_) runs.push_back(runs_.at(id).run.to_json());
  return boost::json::object{{"runs", std::move(runs)}};
}

}  // namespace gateway::server
