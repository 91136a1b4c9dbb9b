#pragma once
// The records exchanged when a step starts a child job (an adaptive subplan of an analysis step, or a
// "job.delegate" step): what a proposal compiler returns, what a child-run executor is asked and answers,
// and the functions the job application hands the step handlers (planner, compiler, engine factory).
//
// A child-run executor answers one of three ways: a failure text (OrText::refused), success without an
// outcome (it does not run this child: the caller runs it in process), or success with the child's step
// outputs. Errors it raises pass through.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job/engine/engine.hpp"
#include "job/engine/workflow.hpp"
#include "job/or_text.hpp"
#include "job/ordered_map.hpp"
#include "job/proposal/compile.hpp"
#include "job/proposal/records.hpp"
#include "job/store/raw_record.hpp"
#include "job/store/records.hpp"
#include "job/subplan/delegate_config.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

// What a proposal compiler returns: the compiled job of a proposal.
using CompiledProposal = CompiledJobProposal;

// Compiles a proposal (proposal, current time, workspace, home); synchronous and never fails.
struct ProposalCompiler {
  std::function<CompiledProposal(const JobProposal&, JobTime, const std::string&, const std::string&)>
      compile;
};

// Plans a proposal from a request text (request text, workspace, optional home); may raise.
struct ProposalPlanner {
  std::function<platform::Task<JobProposal>(std::string, std::string, std::optional<std::string>)> plan;
};

struct ChildRunOutcome {
  OrderedMap<boost::json::value> outputs;  // the child run's step outputs, by step id
};

struct ChildRunRequest {
  WorkflowStepContext step_context;  // the parent step's
  JobRun child_run;
  CompiledProposal compiled;
  SubjobStepConfig subjob_config;
  WorkflowExecutionControl control;  // the parent step's probes
};

using ChildRunAnswer = OrText<std::optional<ChildRunOutcome>>;

struct ChildRunExecutor {
  std::function<platform::Task<ChildRunAnswer>(ChildRunRequest)> execute;
};

// A new engine carrying the same step handlers as the one that runs the parent.
using WorkflowEngineFactory = std::function<WorkflowEngine()>;

}  // namespace job
