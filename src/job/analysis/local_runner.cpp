/*
 * Runs one analysis request as a tool-calling agent and settles it into a single outcome. Requests
 * for one plain reply are handed on at once; for the rest the model is resolved and loaded, the
 * agent created and given its tools, and only then is the listener attached and the agent started.
 * Listener and runner share one RunCapture: events fill it while the agent works, and the runner
 * reads it once start() has returned, thrown or been cut off. Each tool event also rewrites the
 * journal file from that capture.
 */
#include "job/analysis/local_runner.hpp"

#include <memory>

#include "agent/agent.hpp"
#include "file/manager.hpp"
#include "internal/pino/logger.hpp"
#include "job/analysis/journal.hpp"
#include "job/analysis/model.hpp"
#include "job/analysis/single_response.hpp"
#include "job/metadata.hpp"
#include "model/loader.hpp"
#include "tools/apply_patch/apply_patch.hpp"
#include "tools/delegate_run/delegate_run.hpp"
#include "tools/enter_worktree/worktree_tools.hpp"
#include "tools/execute_command/execute_command.hpp"
#include "tools/glob_files/glob_files.hpp"
#include "tools/list_files/list_files.hpp"
#include "tools/list_resources/list_resources.hpp"
#include "tools/patch_edit/patch_edit.hpp"
#include "tools/read_file/read_file.hpp"
#include "tools/read_resource/read_resource.hpp"
#include "tools/runtime_context/runtime_context.hpp"
#include "tools/search_files/search_files.hpp"
#include "tools/todo/todo.hpp"
#include "tools/todo/todo_list.hpp"
#include "tools/unlimited_ocr/unlimited_ocr.hpp"
#include "tools/web_fetch/web_fetch.hpp"
#include "tools/web_search/web_search.hpp"
#include "tools/write_to_file/write_to_file.hpp"
#include "transport/errors.hpp"

namespace job {

namespace {

namespace json = boost::json;

// What the event listener gathers during one agent run; read once when the run settles.
struct RunCapture {
  // The capture's own copy, so journal writes do not depend on the runner's local request.
  AnalysisRequest request;
  // Kept outside the journal: every rewrite puts it at the head of the file, while the execution
  // metadata is built from the journal without it.
  json::value session_entry;
  std::string last_assistant_text;
  std::string streamed;
  // The latest usage a message reported, not a sum over the run.
  std::optional<ai::Usage> last_usage;
  // The error of the latest Failed event as JSON text; its mere presence makes the run fail.
  std::optional<std::string> failure;
  AnalysisToolJournal journal;

  // The last non-blank assistant message as it came, else the streamed text trimmed, else empty.
  std::string answer() const {
    // Trimming serves only as the blank test here. With no stored message and " ok \n" streamed,
    // the next step yields "ok".
    if (!trim_job_text(last_assistant_text).empty()) return last_assistant_text;
    std::string_view streamed_text = trim_job_text(streamed);
    if (!streamed_text.empty()) return std::string(streamed_text);
    // Reached only when both are blank; since capture_event stores no blank message, this is the
    // empty string.
    return last_assistant_text;
  }
};

// The journal file: the session entry, then the in-memory journal. A failed rewrite leaves the previous
// file in place and does not stop the agent: the journal is what an operator reads, not the answer.
platform::Task<void> rewrite_journal_file(std::shared_ptr<RunCapture> capture) {
  // Built afresh for each write because the writer consumes it; the capture's journal must survive
  // for later rewrites and for the metadata.
  AnalysisToolJournal entries;
  entries.reserve(capture->journal.size() + 1);
  entries.push_back(capture->session_entry);
  entries.insert(entries.end(), capture->journal.begin(), capture->journal.end());
  (void)co_await platform::failure_of(write_analysis_tool_journal(capture->request, std::move(entries)));
}

// The listener holds the capture; the agent keeps the listener for its lifetime. The event is taken by
// value (a cheap copy) because the event log may grow while the journal is written.
platform::Task<void> capture_event(std::shared_ptr<RunCapture> capture, event::Event e) {
  // Refers into this coroutine's own copy of the event, so the pointers below stay valid across
  // the co_await.
  const event::EventDesc& desc = e.desc();
  if (const auto* delta = desc.get_if<event::AssistantMessageDelta>()) {
    // Grows over the whole run and is not reset between messages, which is why it serves only as
    // the fallback answer.
    capture->streamed.append(delta->content);
  } else if (const auto* message = desc.get_if<event::AssistantMessage>()) {
    // A blank message must not wipe out an earlier answer; its usage, if present, still counts.
    if (!trim_job_text(message->content).empty()) capture->last_assistant_text = message->content;
    if (message->usage) capture->last_usage = message->usage;
  } else if (const auto* failed = desc.get_if<event::Failed>()) {
    // Recorded only. The agent is not stopped here; the runner looks at this after the run
    // settles.
    capture->failure = platform::json::write(failed->error);
  } else if (const auto* pre = desc.get_if<event::PreToolCall>()) {
    // Added in memory before the write, so the metadata has the entry even when the file cannot be
    // written.
    push_analysis_tool_journal_entry(capture->journal, analysis_tool_call_start_entry(pre->tool_call));
    co_await rewrite_journal_file(capture);
  } else if (const auto* post = desc.get_if<event::PostToolCall>()) {
    push_analysis_tool_journal_entry(capture->journal,
                                     analysis_tool_call_finish_entry(post->tool_call, post->result.success,
                                                                     post->result.value, post->text));
    co_await rewrite_journal_file(capture);
  }
}

// The content comes from the caller because the time-out path must inspect the partial answer
// before it decides to report success.
AnalysisExecution execution_of(const AnalysisRequest& request, const agent::Agent& agent,
                               const RunCapture& capture, std::string content) {
  return AnalysisExecution{
      .model = agent.model().name,
      .content = std::move(content),
      .conversation_id = agent.id().to_string(),
      .usage = capture.last_usage,
      .metadata = analysis_execution_metadata_with_tool_journal(request, capture.journal)};
}

}  // namespace

// The model name is the request's trimmed selector, or none for a blank or "default" one, so a
// model taken from the configuration is not named here. The tool names come from the same
// constrained contract that configure_analysis_agent_for_request uses, which keeps the report in
// step with the tools really added.
tools::runtime_context::RuntimeContextResult runtime_context_tool_result(const AnalysisRequest& request) {
  return tools::runtime_context::RuntimeContextResult{
      .cwd = request.cwd,
      .home = request.home,
      .run_id = request.run_id,
      .job_id = request.job_id,
      .step_id = request.step_id,
      .model_name = requested_model_name_or_none(request.model),
      .execution_mode = request.execution_mode,
      .execution_target = request.execution_target,
      .workspace_dir = std::nullopt,
      .execution_isolation = request.execution_isolation,
      .enabled_tools = enabled_tool_names(constrain_tool_contract_for_request(request)),
  };
}

void configure_analysis_agent_for_contract(agent::Agent& agent, const std::string& cwd,
                                           const std::optional<std::string>& home,
                                           const AnalysisToolContract& contract) {
  const file::Manager files = file::manager(cwd);
  auto todo =
      std::make_shared<tools::todo::Todo>(tools::todo::Todo::create(agent.uuid_source(), nullptr, cwd));

  // The push order is the order in which the agent receives these tools, ahead of those added
  // directly further down.
  std::vector<tool::AgentTool> first;
  if (contract.shell) first.push_back(tools::execute_command::create(cwd).to_agent_tool());
  if (contract.list_files) first.push_back(tools::list_files::create(files).to_agent_tool());
  if (contract.glob_files) first.push_back(tools::glob_files::create(cwd).to_agent_tool());
  if (contract.list_resources) first.push_back(tools::list_resources::create(cwd, home).to_agent_tool());
  if (contract.read_resource) first.push_back(tools::read_resource::create(cwd, home).to_agent_tool());
  if (contract.enter_worktree) first.push_back(tools::enter_worktree::create(cwd).to_agent_tool());
  if (contract.exit_worktree) first.push_back(tools::exit_worktree::create(cwd).to_agent_tool());
  if (contract.delegate_run) first.push_back(tools::delegate_run::create().to_agent_tool());
  if (contract.read_files) first.push_back(tools::read_file::create(files).to_agent_tool());
  if (contract.todo) first.push_back(tools::todo::create(std::move(todo)).to_agent_tool());
  if (contract.search_files) first.push_back(tools::search_files::create(cwd).to_agent_tool());
  for (auto& t : first) agent.add_agent_tool(std::move(t), true);

  if (contract.web_search) agent.add_tool(tools::web_search::create(), true);
  if (contract.web_fetch) agent.add_tool(tools::web_fetch::create(), true);
  if (contract.unlimited_ocr) agent.add_tool(tools::unlimited_ocr::create(cwd), true);
  if (contract.file_write) {
    // At most one of these two is added, chosen by the loaded model, so the agent must have its
    // model before it is configured.
    if (agent.model().supports_apply_patch) {
      agent.add_tool(tools::apply_patch::create(cwd), true);
    } else {
      agent.add_tool(tools::write_to_file::create(cwd), true);
    }
  }
  if (contract.patch_edit) agent.add_tool(tools::patch_edit::create(cwd), true);
}

// Both steps work from one constrained contract. runtime_context is added here because its result
// needs the whole request, which the contract-level function does not receive.
void configure_analysis_agent_for_request(agent::Agent& agent, const AnalysisRequest& request) {
  const AnalysisToolContract contract = constrain_tool_contract_for_request(request);
  configure_analysis_agent_for_contract(agent, request.cwd, request.home, contract);
  if (contract.runtime_context)
    agent.add_tool(tools::runtime_context::create(runtime_context_tool_result(request)), true);
  if (contract.list_worktrees) agent.add_tool(tools::list_worktrees::create(request.cwd), true);
}

platform::Task<AnalysisOutcome> run_local_analysis_runner(AnalysisRequest request) {
  // Tested before any model lookup, so such a request cannot be refused below for a missing model.
  if (provider_task_single_response_requested(request))
    co_return co_await run_single_response_analysis_runner(std::move(request));

  std::optional<std::string> selector = co_await resolved_model_name(request);
  std::optional<model::Model> loaded = co_await model::load(request.home, request.cwd, std::move(selector));
  // The message quotes the selector as requested, even when the name looked up came from the
  // configuration file.
  if (!loaded) co_return AnalysisOutcome::refused("Model not found: " + request.model);

  const std::optional<std::int32_t> timeout = analysis_request_timeout_ms(request);
  agent::Options options;
  options.model = std::move(*loaded);
  options.logger = internal::pino::logger("job-analysis", internal::pino::Level::Info,
                                          internal::pino::Transport::console());
  options.system_prompt = request.system_prompt;
  options.message = request.prompt;
  options.home = request.home;
  options.cwd = request.cwd;
  options.web_search = request.web_search;
  options.request_timeout_ms = timeout;
  agent::AgentPtr agent = co_await agent::create(std::move(options));
  if (request.enable_tools) configure_analysis_agent_for_request(*agent, request);

  auto capture = std::make_shared<RunCapture>();
  // Copied, not moved: the request is still read below for the final metadata.
  capture->request = request;
  capture->session_entry = analysis_session_journal_entry(request);
  // Attached before start() so that the first events are not missed. Shared ownership keeps the
  // capture alive for as long as either the listener or this coroutine needs it.
  agent->add_listener([capture](const event::Event& e) { return capture_event(capture, e); });

  // No limit, zero and negative values all mean unbounded: 0 starts the agent directly, 1500
  // starts it under a 1500 ms limit.
  const bool bounded = timeout && *timeout >= 1;
  std::exception_ptr failure;
  bool timed_out = false;
  // Caught by hand: a timeout is told apart by its type.
  try {
    if (bounded) {
      co_await platform::with_timeout_void(*timeout, [agent]() { return agent->start(); });
    } else {
      co_await agent->start();
    }
  } catch (const platform::TimeoutError&) {
    // Without a limit of our own the error came from inside the agent, so it must not be reported
    // as a cut-off run. This also guarantees that timeout holds a value wherever timed_out is
    // true.
    if (!bounded) throw;
    timed_out = true;
  } catch (const std::exception&) {
    // A cancellation has to reach the caller as such, not be turned into a refused outcome.
    if (platform::is_cancellation(std::current_exception())) throw;
    failure = std::current_exception();
  }

  // A thrown error takes precedence over a captured Failed event.
  if (failure)
    co_return AnalysisOutcome::refused("Analysis agent failed: " + transport::error_summary(failure));
  if (timed_out) {
    // A failure recorded before the limit struck outranks any partial text.
    if (capture->failure) co_return AnalysisOutcome::refused("Analysis agent failed: " + *capture->failure);
    std::string partial = capture->answer();
    if (trim_job_text(partial).empty())
      co_return AnalysisOutcome::refused("Analysis agent timed out before producing a final answer after " +
                                         std::to_string(*timeout) + "ms");
    // A cut answer is never reported as a whole one.
    AnalysisExecution execution = execution_of(request, *agent, *capture, std::move(partial));
    // Relies on the metadata being a JSON object, since the two marks are added as members.
    json::object& metadata = execution.metadata.as_object();
    metadata["timed_out"] = true;
    metadata["timeout_ms"] = *timeout;
    co_return execution;
  }
  // start() may return normally although a Failed event was seen, so a clean return alone does not
  // prove success.
  if (capture->failure) co_return AnalysisOutcome::refused(*capture->failure);
  // Unlike the time-out path, an empty answer is accepted here as a successful result.
  co_return execution_of(request, *agent, *capture, capture->answer());
}

}  // namespace job
