// Every declared job record with every member present reads and writes back the same text, keys in order.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "job/analysis/config.hpp"
#include "job/analysis/contracts.hpp"
#include "job/chat/answers.hpp"
#include "job/controller/records.hpp"
#include "job/proposal/intake.hpp"
#include "job/proposal/presentation_contracts.hpp"
#include "job/proposal/records.hpp"
#include "job/store/records.hpp"
#include "job/subplan/delegate_config.hpp"
#include "platform/json/value.hpp"

namespace {

using platform::json::parse;
using platform::json::write;

// One row of the table below. The views own nothing: the rows give them string literals, which
// live as long as the program, whereas a temporary std::string would leave them dangling.
struct Case {
  std::string_view name;
  // A plain function pointer gives unrelated record types one common row type, so a single array
  // and loop can serve them all.
  std::string (*round)(std::string_view);
  // Both the input and the expected output, so it must already be in the form write produces:
  // compact, with keys in the order to_json adds them. A stray space or two swapped keys would
  // fail the comparison.
  std::string_view text;
};

// R appears only in the body, so it cannot be deduced and each row names it, as in
// round<job::JobRun>. A type fits if it has a static from_json whose result offers to_json.
template <class R>
std::string round(std::string_view text) {
  // A gap on either side shows up as a difference: if from_json passed over "depth" in the JobRun
  // row, or to_json did not write it, its 2 would not come back.
  return write(R::from_json(parse(text)).to_json());
}

// Adjacent raw literals are joined with nothing between them, so the comma ending one piece
// separates it from the next. Differing values expose a mix-up of neighbours: the
// AnalysisToolContract flags alternate true and false, and created_at differs from updated_at.
// Optional members left out must stay out: the schedule inside JobDefinition has no timezone, and
// writing one back as null would fail. Explicit nulls and empty lists must stay in, as with output
// in JobStepRun and memory_hits in ChatAnswer.
const Case kCases[] = {
    {"SchedulePolicy", round<job::SchedulePolicy>,
     R"({"kind":"interval","interval_minutes":5,"timezone":"UTC"})"},
    {"JobDefinition", round<job::JobDefinition>,
     R"({"id":"j1","kind":"job.proposal","enabled":false,"config":{"a":[1,null]},)"
     R"("schedule":{"kind":"interval","interval_minutes":3},"retry_policy":{"max_attempts":2,"backoff_ms":10},)"
     R"("workflow_id":"w1","created_at":7,"updated_at":8,"tags":["x","y"]})"},
    {"JobRun", round<job::JobRun>,
     R"({"id":"r1","job_id":"j1","trigger":["Custom","hook"],"parent_run_id":"r0","parent_step_id":"s0",)"
     R"("depth":2,"workspace_dir":"/w","status":"WaitingForInput","attempt":3,"retry_of":"r9",)"
     R"("started_at":10,"finished_at":11,"summary":"sum","error":"err"})"},
    {"JobStepRun", round<job::JobStepRun>,
     R"({"id":"r1:s1","run_id":"r1","step_id":"s1","status":"Failed","started_at":1,"finished_at":2,)"
     R"("metrics":{"n":1},"logs":["a","b"],"retry_count":4,"summary":"s","output":null,"error":"e"})"},
    {"JobProposalStep", round<job::JobProposalStep>,
     R"({"id":"s1","title":"t","prompt":"p","kind":"analysis","metadata":{"k":true},"child_profile":"c",)"
     R"("execution_mode":"m","execution_target":"x","include_parent_outputs":true,"max_depth":2})"},
    {"JobProposal", round<job::JobProposal>,
     R"({"id":"p1","title":"t","request_text":"r","summary":"s","revision_history":["a"],)"
     R"("suggested_family":"f","profile_id":"pi","profile_role":"pr","profile_metadata":{"m":1},)"
     R"("status":"Confirmed","steps":[{"id":"s1","title":"t","prompt":"p","kind":"k","metadata":null}],)"
     R"("tags":["g"],"channel_id":"c","account_id":"a","recipient":"u","thread_id":"th",)"
     R"("presented_message_id":"pm","job_id":"j","workflow_id":"w","last_run_id":"lr","created_at":1,)"
     R"("updated_at":2})"},
    {"E2EStarterAttachment", round<job::E2EStarterAttachment>,
     R"({"id":"f1","mime_type":"text/plain","url":"http://127.0.0.1/f","filename":"a.txt","size":3,)"
     R"("message_id":"m1"})"},
    {"PresentationDeckSpec", round<job::PresentationDeckSpec>,
     R"({"title":"t","audience":"a","objective":"o","source_report":"r","requested_output_format":"pptx",)"
     R"("style_direction":"s","vendor_notes":"v","pages":[{"page_number":1,"page_type":"cover",)"
     R"("headline":"h","purpose":"p","key_message":"k","body_points":["b"],"evidence":["e"],)"
     R"("visual_type":"chart","layout_instruction":"l","look_and_feel":"f","speaker_notes":"n"}],)"
     R"("render_handoff":{"renderer_target":"rt","theme":"th","delivery_notes":"d","asset_requests":["x"]}})"},
    {"PresentationRenderPackage", round<job::PresentationRenderPackage>,
     R"({"provider":"p","renderer_target":"rt","theme":"t","source_plan_contract":"c",)"
     R"("source_plan_artifact":"a","output_kind":"pptx","produced_artifacts":[{"role":"deck","path":"d.pptx",)"
     R"("description":"x"}],"handoff_summary":"h","notes":["n"]})"},
    {"JobAskParams", round<job::JobAskParams>,
     R"({"question":"q","binding_id":"b","artifact_query":{"job_id":"j"},"max_hits":4})"},
    {"ChatAnswer", round<job::ChatAnswer>,
     R"({"binding_id":"b","question":"q","answer":"a","citations":[{"artifact_id":"a1","artifact_type":"t",)"
     R"("logical_key":"k","snippet":"s","path":"p","scope":["x"]}],"hits":[{"artifact_id":"a1",)"
     R"("artifact_type":"t","logical_key":"k","score":3,"snippet":"s","path":"p","scope":["x"]}],)"
     R"("memory_hits":[]})"},
    {"AnalysisStepConfig", round<job::AnalysisStepConfig>,
     R"({"prompt":"p","model":"m","cwd":"/c","home":"/h","workspace":"w","execution_mode":"em",)"
     R"("execution_target":"et","system_prompt":"sp","preferred_skills":["s"],"enable_tools":true,)"
     R"("web_search":false,"policy":{"timeout_ms":5,"max_total_tokens":6,"skip_if_artifact_exists":true},)"
     R"("artifacts":{"report_artifact_type":"r","result_artifact_type":"t","logical_key":"k",)"
     R"("report_file_name":"r.md","result_file_name":"t.json","scope":["a"],"append_only":false},)"
     R"("metadata":{"x":1}})"},
    {"AnalysisToolContract", round<job::AnalysisToolContract>,
     R"({"shell":true,"list_files":false,"glob_files":true,"list_resources":false,"read_resource":true,)"
     R"("runtime_context":false,"list_worktrees":true,"delegate_run":false,"enter_worktree":true,)"
     R"("exit_worktree":false,"read_files":true,"search_files":false,"todo":true,"file_write":false,)"
     R"("patch_edit":true,"unlimited_ocr":false,"web_fetch":true,"web_search":false})"},
    {"SubjobStepConfig", round<job::SubjobStepConfig>,
     R"({"request_text":"r","cwd":"/c","home":"/h","child_profile":"cp","execution_mode":"m",)"
     R"("execution_target":"t","include_parent_outputs":true,"max_depth":3})"},
    {"JobControllerState", round<job::JobControllerState>,
     R"({"controller_job_id":"j","controller_run_id":"r","family":"f","profile_id":"p","objective":"o",)"
     R"("active_iteration_ids":["a"],"accepted_iteration_ids":["b"],"rejected_iteration_ids":["c"],)"
     R"("best_iteration_id":"b","frontier":["d"],"metadata":{"m":1},"created_at":1,"updated_at":2})"},
    {"JobControllerIteration", round<job::JobControllerIteration>,
     R"({"id":"i","controller_job_id":"j","controller_run_id":"r","parent_iteration_id":"p","title":"t",)"
     R"("hypothesis":"h","status":"s","decision":"d","child_job_ids":["cj"],"child_run_ids":["cr"],)"
     R"("metadata":null,"created_at":1,"updated_at":2})"},
    {"JobControllerDecision", round<job::JobControllerDecision>,
     R"({"id":"d","controller_job_id":"j","controller_run_id":"r","iteration_id":"i","step_id":"s",)"
     R"("verdict":"accept","reason":"why","next_action":"next","metadata":[],"created_at":1,"updated_at":2})"},
    {"JobControllerLineageEdge", round<job::JobControllerLineageEdge>,
     R"({"id":"e","controller_job_id":"j","from_iteration_id":"a","to_iteration_id":"b","edge_kind":"k",)"
     R"("metadata":"m","created_at":1})"},
};

// A new record type is checked only once it has a row, and a new optional member only once a row's
// text includes it, since a member absent on both sides compares equal.
TEST(JobRecordForms, EveryMemberPresentReadsAndWritesBackUnchanged) {
  // EXPECT_EQ keeps the loop going after a mismatch, so one run can name several differing types.
  // An exception from a conversion would leave the loop, and the rows after it would go unchecked.
  for (const Case& c : kCases) EXPECT_EQ(c.round(c.text), c.text) << c.name;
}

}  // namespace
