#pragma once
// Small records for the job store's tests: a run of job "job", a step run, a draft proposal and a note
// memory, with the fields the store's files and index depend on.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "job/memory/records.hpp"
#include "job/proposal/records.hpp"
#include "job/store/records.hpp"

namespace storetest {

inline job::JobRun run(const std::string& id, std::optional<job::JobTime> started_at = std::nullopt) {
  job::JobRun r;
  r.id = id;
  r.job_id = "job";
  r.started_at = started_at;
  return r;
}

inline job::JobStepRun step(const std::string& run_id, const std::string& step_id,
                            job::RunStatus status = job::RunStatus::Running) {
  job::JobStepRun s;
  s.id = run_id + "/" + step_id;
  s.run_id = run_id;
  s.step_id = step_id;
  s.status = status;
  s.metrics = boost::json::object();
  return s;
}

inline job::JobProposal proposal(const std::string& id,
                                 std::optional<std::string> presented_message_id = std::nullopt) {
  job::JobProposal p;
  p.id = id;
  p.title = "Plan " + id;
  p.request_text = "plan " + id;
  p.presented_message_id = std::move(presented_message_id);
  return p;
}

// A memory of kind "note" with only its required fields.
inline job::MemoryRecord note(const std::string& id, const std::string& content = "") {
  job::MemoryRecord m;
  m.id = id;
  m.kind = "note";
  m.content = content;
  m.metadata = boost::json::object();
  return m;
}

}  // namespace storetest
