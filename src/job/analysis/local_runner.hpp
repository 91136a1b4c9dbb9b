#pragma once
// The local agent analysis runner: a tool-calling agent in the process, in the request's working
// directory, with the tools its effective tool contract allows, run under the request's metadata
// time-out. Every tool call start and finish goes into the step's tool-call journal: the in-memory journal
// that ends in the execution metadata, and the journal file, rewritten whole after each entry so an
// operator can follow the running step.
//
// Settling: a Failed event fails the run with its text; otherwise the content is the last non-blank
// assistant message as it came, else the streamed text trimmed, else empty. A run cut off by the time-out
// that has a partial answer still succeeds with it, its metadata marked "timed_out": true with the limit
// in "timeout_ms"; without one it fails with "Analysis agent timed out before producing a final answer
// after <n>ms". A provider-task request that asks for one reply goes to the single-response runner.

#include <optional>
#include <string>

#include "job/analysis/request.hpp"
#include "platform/loop/async.hpp"

namespace agent {
class Agent;
}
namespace tools::runtime_context {
struct RuntimeContextResult;
}

namespace job {

platform::Task<AnalysisOutcome> run_local_analysis_runner(AnalysisRequest request);

// Adds the tools of the request's effective contract, then runtime_context and list_worktrees.
void configure_analysis_agent_for_request(agent::Agent& agent, const AnalysisRequest& request);
// Adds the contract's tools but runtime_context and list_worktrees, in their fixed order, all enabled.
void configure_analysis_agent_for_contract(agent::Agent& agent, const std::string& cwd,
                                           const std::optional<std::string>& home,
                                           const AnalysisToolContract& contract);
tools::runtime_context::RuntimeContextResult runtime_context_tool_result(const AnalysisRequest& request);

}  // namespace job
