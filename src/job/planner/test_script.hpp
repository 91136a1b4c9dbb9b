#pragma once
// A scripted analysis executor for the planner's tests: answers each call with the next scripted reply
// (text, or a failure text when it starts with "!") and records every request; and the planning request
// they plan.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/analysis/request.hpp"
#include "job/planner/planner.hpp"
#include "platform/json/value.hpp"

namespace plannertest {

struct Script {
  std::vector<std::string> replies;
  std::vector<job::AnalysisRequest> requests;
};

inline platform::Task<job::AnalysisOutcome> answer(std::shared_ptr<Script> script, job::AnalysisRequest r) {
  script->requests.push_back(r);
  if (script->requests.size() > script->replies.size()) throw std::runtime_error("unexpected call");
  std::string reply = script->replies[script->requests.size() - 1];
  if (reply.starts_with("!")) co_return job::AnalysisOutcome::refused(reply.substr(1));
  job::AnalysisExecution e;
  e.content = reply;
  co_return job::AnalysisOutcome(std::move(e));
}

// A planning request of `text` in `cwd` at `now` with the job intake parsed from JSON.
inline job::PlanningRequest planning_request(std::string id, std::string text, job::JobTime now,
                                             std::string cwd, std::string_view intake) {
  job::PlanningRequest r;
  r.id = std::move(id);
  r.request_text = std::move(text);
  r.now = now;
  r.cwd = std::move(cwd);
  r.job_intake = platform::json::parse(intake);
  return r;
}

inline job::AnalysisExecutor scripted(const std::shared_ptr<Script>& script) {
  return job::AnalysisExecutor{[script](job::AnalysisRequest r) { return answer(script, std::move(r)); }};
}

}  // namespace plannertest
