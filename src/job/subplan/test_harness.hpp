#pragma once
// The fixture of the child-job tests: the engine harness (real store, git workspaces, fake clock) with the
// "job.analysis" and "job.delegate" handlers registered on every engine, child engines built the same way,
// an analysis executor that answers from a queue of replies and records every request, a planner and a
// compiler that turn proposal steps into a workflow, and an optional child-run executor.
//
// A reply beginning with "FAIL:" is answered as a failure with the rest as its text; an empty queue
// answers the failure "no scripted reply". Run ids (and proposal seeds) are "id1", "id2", ...

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/analysis/step.hpp"
#include "job/engine/test_harness.hpp"
#include "job/subplan/delegate_step.hpp"
#include "job/subplan/records.hpp"

namespace subplantest {

struct Compiled {
  std::string proposal_id;
  std::string workspace;
  std::string home;
};

class SubplanHarness : public enginetest::EngineHarness {
 protected:
  std::deque<std::string> replies;
  std::vector<job::AnalysisRequest> requests;
  std::vector<Compiled> compiles;
  std::vector<std::string> planned;  // request texts the planner was given
  // The planner's proposal for a request text: one analysis step with the text as its prompt unless set.
  std::function<job::JobProposal(const std::string&)> plan_for;
  std::optional<job::ChildRunExecutor> child_executor;
  std::function<void(const job::AnalysisRequest&)> on_request;  // runs before each reply
  int ids = 0;

  std::function<std::string()> run_ids() {
    return [this] { return "id" + std::to_string(++ids); };
  }

  job::AnalysisExecutor executor() {
    return {[this](job::AnalysisRequest request) { return reply(this, std::move(request)); }};
  }

  static platform::Task<job::AnalysisOutcome> reply(SubplanHarness* self, job::AnalysisRequest request) {
    self->requests.push_back(request);
    if (self->on_request) self->on_request(request);
    if (self->replies.empty()) co_return job::AnalysisOutcome::refused("no scripted reply");
    std::string content = self->replies.front();
    self->replies.pop_front();
    if (content.starts_with("FAIL:")) co_return job::AnalysisOutcome::refused(content.substr(5));
    co_return job::AnalysisExecution{.model = "scripted", .content = content};
  }

  // Defines the job and prepares r1's workspace, so every step works inside it.
  void define_run(std::vector<job::WorkflowStepDefinition> steps, boost::json::object config = {}) {
    define(std::move(steps), std::move(config));
    run_workspace = prepare();
  }
  std::string run_workspace;

  job::ProposalCompiler compiler() {
    return {[this](const job::JobProposal& p, job::JobTime now, const std::string& workspace,
                   const std::string& home) { return compile(p, now, workspace, home); }};
  }

  job::CompiledProposal compile(const job::JobProposal& p, job::JobTime now, const std::string& workspace,
                                const std::string& home) {
    compiles.push_back({p.id, workspace, home});
    std::vector<job::WorkflowStepDefinition> steps;
    for (const auto& s : p.steps) {
      boost::json::value config;
      if (s.kind == "job.delegate") {
        job::SubjobStepConfig c = job::SubjobStepConfig::make(s.prompt);
        if (s.max_depth) c.max_depth = *s.max_depth;
        config = c.to_json();
      } else {
        job::AnalysisStepConfig c{.prompt = s.prompt, .cwd = run_workspace};
        c.metadata = s.metadata;
        config = c.to_json();
      }
      steps.push_back({s.id, s.kind, std::move(config), std::nullopt});
    }
    job::JobDefinition d;
    d.id = "job.proposal." + p.id;
    d.kind = "job.proposal";
    d.config =
        boost::json::object{{"workspace", case_dir() + "/suite"}, {"profile_metadata", p.profile_metadata}};
    d.workflow_id = "workflow.proposal." + p.id;
    d.created_at = d.updated_at = now;
    std::vector<job::ChatBinding> bindings;
    job::ChatBinding binding;
    binding.id = "binding." + p.id;
    bindings.push_back(std::move(binding));
    return {p.suggested_family.value_or("generic"), d,
            job::WorkflowDefinition{*d.workflow_id, "job.proposal", std::move(steps), {}},
            std::move(bindings)};
  }

  job::ProposalPlanner planner() {
    return {[this](std::string text, const std::string&, const std::optional<std::string>&) {
      return plan(this, std::move(text));
    }};
  }

  static platform::Task<job::JobProposal> plan(SubplanHarness* self, std::string text) {
    self->planned.push_back(text);
    if (self->plan_for) co_return self->plan_for(text);
    job::JobProposal p;
    p.id = "planned" + std::to_string(self->planned.size());
    p.title = "Planned";
    p.request_text = text;
    p.suggested_family = "research";
    job::JobProposalStep step;
    step.id = "only";
    step.title = "Only";
    step.prompt = text;
    step.kind = "job.analysis";
    step.metadata = boost::json::object();
    p.steps.push_back(std::move(step));
    co_return p;
  }

  // A child-run executor that records its requests and, by `executor_mode`, declines ("decline"), answers
  // the outputs {"remote":"done"} ("answer") or fails with "agent crashed" ("fail").
  std::vector<job::ChildRunRequest> asked;
  std::string executor_mode = "decline";
  job::ChildRunExecutor scripted_child_executor() {
    return {[this](job::ChildRunRequest request) { return answer_child(this, std::move(request)); }};
  }
  static platform::Task<job::ChildRunAnswer> answer_child(SubplanHarness* self,
                                                          job::ChildRunRequest request) {
    self->asked.push_back(request);
    if (self->executor_mode == "fail") co_return job::ChildRunAnswer::refused("agent crashed");
    if (self->executor_mode == "answer") {
      job::ChildRunOutcome outcome;
      outcome.outputs.set("remote", "done");
      co_return std::optional<job::ChildRunOutcome>(std::move(outcome));
    }
    co_return std::optional<job::ChildRunOutcome>();
  }

  job::WorkflowEngine child_engine() {
    job::WorkflowEngine e = engine();
    job::AnalysisStepHandlerOptions o;
    o.executor = executor();
    o.clock = now;
    o.next_run_id = run_ids();
    o.adaptive = {.compiler = compiler(),
                  .engine_factory = [this] { return child_engine(); },
                  .child_run_executor = child_executor};
    e.register_handler(job::analysis_step_handler(manager(), std::move(o)));
    e.register_handler(job::subjob_step_handler(
        manager(), planner(), compiler(), [this] { return child_engine(); }, child_executor, now, run_ids()));
    return e;
  }

  job::OrText<job::WorkflowRunOutcome> run_r1(std::optional<boost::json::value> input = {}) {
    job::WorkflowEngine e = child_engine();
    return platform::block_on(e.execute_run("r1", now, {}, control(), std::move(input)));
  }

  // Every run of the store except r1, in store order.
  std::vector<job::JobRun> children() const {
    std::vector<job::JobRun> out;
    for (const auto& run : manager().store.list_runs())
      if (run.id != "r1") out.push_back(run);
    return out;
  }
};

inline job::WorkflowStepDefinition analysis_step(std::string id, std::string prompt,
                                                 boost::json::object metadata = {}) {
  job::AnalysisStepConfig config{.prompt = std::move(prompt)};
  config.metadata = std::move(metadata);
  return {std::move(id), "job.analysis", config.to_json(), std::nullopt};
}

inline const char* kCompleted = R"({"verdict":"completed"})";

}  // namespace subplantest
