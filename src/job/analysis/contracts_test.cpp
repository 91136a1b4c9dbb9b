/*
 * Checks how a step's tool contract is chosen and narrowed, and how a role contract is built and
 * overridden. Tool contracts are mostly compared as one comma-joined string of their enabled
 * names, so a failure shows both the set and its order. JSON results are compared as written text,
 * so key order counts as well. The narrowing tests mostly start from a contract with every flag
 * set, because a flag that is off at the start could not show that narrowing cleared it. The tests
 * share no state and can run in any order.
 */
#include "job/analysis/contracts.hpp"

#include <gtest/gtest.h>

#include "job/analysis/request.hpp"
#include "job/analysis/test_json.hpp"
#include "job/test_errors.hpp"

namespace {

namespace json = boost::json;
using job::AnalysisToolContract;
using job::RoleRuntimeContract;
using job::RoleToolAccess;
using platform::json::parse;
using platform::json::write;

// Commas go between names only, and a contract with no flag set gives the empty string, which the
// tables use for "no tools".
std::string names(const AnalysisToolContract& c) {
  std::string out;
  for (const auto& n : job::enabled_tool_names(c)) out += (out.empty() ? "" : ",") + n;
  return out;
}

// The default with tools turns on twelve of the eighteen flags, and the six it leaves off are set
// here. A new flag that the default leaves off has to be added here too, or the narrowing tests
// would start without it.
AnalysisToolContract all_on() {
  AnalysisToolContract c = job::default_analysis_tool_contract(true);
  c.runtime_context = c.list_worktrees = c.enter_worktree = c.exit_worktree = c.web_fetch = c.web_search =
      true;
  return c;
}

TEST(AnalysisToolContract, DefaultsAndTheOrderOfNames) {
  // Tool names are not always field names: shell is reported as "execute_command" and read_files
  // as "read_file".
  EXPECT_EQ(names(job::default_analysis_tool_contract(true)),
            "execute_command,list_files,glob_files,list_resources,read_resource,delegate_run,read_file,todo,"
            "search_files,unlimited_ocr,file_write,patch_edit");
  EXPECT_EQ(names(job::default_analysis_tool_contract(false)), "");
  // With all flags set the full order shows: web_search comes before web_fetch here, while the
  // JSON below has web_fetch first.
  EXPECT_EQ(
      names(all_on()),
      "execute_command,list_files,glob_files,list_resources,read_resource,runtime_context,list_worktrees,"
      "delegate_run,enter_worktree,exit_worktree,read_file,todo,search_files,web_search,web_fetch,"
      "unlimited_ocr,file_write,patch_edit");
  // Keys in field order, which differs from the order of names.
  EXPECT_EQ(write(all_on().to_json()),
            R"({"shell":true,"list_files":true,"glob_files":true,"list_resources":true,"read_resource":true,)"
            R"("runtime_context":true,"list_worktrees":true,"delegate_run":true,"enter_worktree":true,)"
            R"("exit_worktree":true,"read_files":true,"search_files":true,"todo":true,"file_write":true,)"
            R"("patch_edit":true,"unlimited_ocr":true,"web_fetch":true,"web_search":true})");
}

// A contract in the metadata replaces the default whole and is not combined with it. When it does
// not decode, enable_tools alone decides.
TEST(AnalysisToolContract, StepContractFromMetadataOrDefault) {
  AnalysisToolContract only_context;
  only_context.runtime_context = true;
  const json::value contract = only_context.to_json();
  // One key short: seventeen valid booleans are still not a contract, since a missing key is not
  // read as false.
  json::object lacking = contract.as_object();
  lacking.erase("todo");
  struct Case {
    bool enable_tools;
    json::value metadata;
    std::string expected;
  };
  // The first two rows have tools disabled and still get runtime_context, so a valid contract wins
  // over enable_tools. In the third row the incomplete contract has runtime_context set, yet the
  // result is empty: its flags are dropped with it and the default without tools applies.
  const Case cases[] = {
      {false, json::object{{"tool_contract", contract}}, "runtime_context"},
      {false, json::object{{"step_metadata", json::object{{"tool_contract", contract}}}}, "runtime_context"},
      {false, json::object{{"tool_contract", lacking}}, ""},
      {true, json::object{{"tool_contract", lacking}}, names(job::default_analysis_tool_contract(true))},
      {true, json::object{{"tool_contract", "all"}}, names(job::default_analysis_tool_contract(true))},
  };
  for (const auto& c : cases) {
    job::AnalysisStepConfig config{.prompt = "p", .enable_tools = c.enable_tools, .metadata = c.metadata};
    EXPECT_EQ(names(job::analysis_tool_contract(config)), c.expected) << write(c.metadata);
  }
}

// The error carries the path of the value at fault: the member's path for a wrong type, an empty
// path when the object itself lacks a key or is no object.
TEST(AnalysisToolContract, ReaderFailures) {
  auto failure = [](const json::value& v) {
    return jobtest::decode_error_text<AnalysisToolContract>(v, "decoded");
  };
  // Of two wrong members only read_files is reported, as it comes before web_search in field
  // order.
  json::object bad = all_on().to_json().as_object();
  bad["read_files"] = 1;
  bad["web_search"] = "x";
  EXPECT_EQ(failure(bad), "JsonDecodeError((/read_files, Bool::from_json: expected boolean))");
  json::object missing = all_on().to_json().as_object();
  missing.erase("delegate_run");
  missing.erase("todo");
  EXPECT_EQ(failure(missing), "JsonDecodeError((, Missing field todo))");
  EXPECT_EQ(failure(json::array{}),
            "JsonDecodeError((, Expected object to deserialize AnalysisToolContract))");
}

TEST(AnalysisToolContract, NarrowingByRole) {
  struct Case {
    RoleToolAccess access;
    bool delegate, execution, write;
    std::string expected;
  };
  // Clearing execution also takes the write, worktree and web tools and unlimited_ocr, so the
  // third row has no file_write even though write is true. Limited access leaves the same nine
  // names although execution and write are both true, and loses delegate_run as well when
  // delegation is off. Disabled leaves nothing, even with all three flags true.
  const Case cases[] = {
      {RoleToolAccess::Full, false, true, true,
       "execute_command,list_files,glob_files,list_resources,read_resource,runtime_context,list_worktrees,"
       "enter_worktree,exit_worktree,read_file,todo,search_files,web_search,web_fetch,unlimited_ocr,file_"
       "write,"
       "patch_edit"},
      {RoleToolAccess::Full, true, true, false,
       "execute_command,list_files,glob_files,list_resources,read_resource,runtime_context,list_worktrees,"
       "delegate_run,enter_worktree,exit_worktree,read_file,todo,search_files,web_search,web_fetch,"
       "unlimited_ocr"},
      {RoleToolAccess::Full, true, false, true,
       "list_files,glob_files,list_resources,read_resource,runtime_context,delegate_run,read_file,todo,"
       "search_files"},
      {RoleToolAccess::Limited, true, true, true,
       "list_files,glob_files,list_resources,read_resource,runtime_context,delegate_run,read_file,todo,"
       "search_files"},
      {RoleToolAccess::Limited, false, true, true,
       "list_files,glob_files,list_resources,read_resource,runtime_context,read_file,todo,search_files"},
      {RoleToolAccess::Disabled, true, true, true, ""},
  };
  for (const auto& c : cases) {
    RoleRuntimeContract role{.role_id = "r"};
    role.tool_access = c.access;
    role.allow_delegate = c.delegate;
    role.allow_execution_tools = c.execution;
    role.allow_workspace_write = c.write;
    EXPECT_EQ(names(job::constrain_tool_contract_for_role(all_on(), role)), c.expected);
  }
  // A condition only clears flags.
  EXPECT_EQ(names(job::constrain_tool_contract_for_role(AnalysisToolContract{}, RoleRuntimeContract{})), "");
  // Without a role the contract comes back equal, delegate_run included, whereas a
  // default-constructed role would have cleared it.
  EXPECT_EQ(job::constrain_tool_contract_for_role(all_on(), std::nullopt), all_on());
  // The worker role loses only delegate_run from the default contract.
  std::string worker_names = names(job::constrain_tool_contract_for_role(
      job::default_analysis_tool_contract(true), job::default_role_runtime_contract(std::nullopt, {})));
  // Eleven of the twelve default names remain: the worker has full access and may write and
  // execute, but may not delegate.
  EXPECT_EQ(worker_names,
            "execute_command,list_files,glob_files,list_resources,read_resource,read_file,todo,search_files,"
            "unlimited_ocr,file_write,patch_edit");
}

TEST(AnalysisToolContract, NarrowingForProviderTasks) {
  struct Case {
    std::optional<std::string> mode;
    json::value metadata;
    bool web_search;
    std::string expected;
  };
  const std::string local = names(all_on());
  // The second row drops web_search and web_fetch although the contract has both on, because the
  // request's own web_search is false; the third row sets it and keeps them. In the last row the
  // marker is the string "true", which is not a boolean, so the contract stays as it was.
  const Case cases[] = {
      {std::nullopt, json::object{}, false, local},
      {"Extension.Task", json::object{}, false,
       "list_files,glob_files,runtime_context,read_file,search_files,unlimited_ocr,file_write,patch_edit"},
      {std::nullopt, json::object{{"step_metadata", json::object{{"provider_subplan_execution", true}}}},
       true,
       "list_files,glob_files,runtime_context,read_file,search_files,web_search,web_fetch,unlimited_ocr,"
       "file_write,patch_edit"},
      {std::nullopt, json::object{{"provider_subplan_execution", "true"}}, false, local},
  };
  for (const auto& c : cases) {
    job::AnalysisRequest request;
    request.execution_mode = c.mode;
    request.metadata = c.metadata;
    request.web_search = c.web_search;
    request.tool_contract = all_on();
    EXPECT_EQ(names(job::constrain_tool_contract_for_request(request)), c.expected) << write(c.metadata);
  }
  // With web_search, only the web tools the contract enables are kept.
  job::AnalysisRequest request;
  // The request's flag and the contract's flag share the name web_search but are separate: the
  // first is true here and the tool still does not appear.
  request.execution_mode = "provider";
  request.web_search = true;
  request.tool_contract.web_fetch = true;
  EXPECT_EQ(names(job::constrain_tool_contract_for_request(request)), "web_fetch");
}

// The whole JSON of a role is compared, so a changed default, an extra key or a different key
// order fails the test.
TEST(RoleRuntimeContract, BuiltInRoles) {
  struct Case {
    std::optional<std::string> role;
    std::string json;
  };
  // An unknown id such as "Analyst" keeps its own name in lower case and takes the worker's
  // settings. Only robot has an output_contract; in the other rows the key is left out, not
  // written as null.
  const Case cases[] = {
      {std::nullopt,
       R"({"role_id":"worker","planning_layer":"Execution","runtime_mode":"Executor","tool_access":"Full",)"
       R"("memory_scope":"Workspace","allow_delegate":false,"allow_workspace_write":true,)"
       R"("allow_execution_tools":true,"metadata":{"p":1}})"},
      {" Controller\n",
       R"({"role_id":"controller","planning_layer":"Domain","runtime_mode":"PlannerOnly","tool_access":"Limited",)"
       R"("memory_scope":"Domain","allow_delegate":true,"allow_workspace_write":false,)"
       R"("allow_execution_tools":false,"metadata":{"p":1}})"},
      {"mayor",
       R"({"role_id":"mayor","planning_layer":"Strategic","runtime_mode":"PlannerOnly","tool_access":"Limited",)"
       R"("memory_scope":"Global","allow_delegate":true,"allow_workspace_write":false,)"
       R"("allow_execution_tools":false,"metadata":{"p":1}})"},
      {"LEAD",
       R"({"role_id":"lead","planning_layer":"Domain","runtime_mode":"PlannerOnly","tool_access":"Limited",)"
       R"("memory_scope":"Domain","allow_delegate":true,"allow_workspace_write":false,)"
       R"("allow_execution_tools":false,"metadata":{"p":1}})"},
      {"robot",
       R"({"role_id":"robot","planning_layer":"Domain","runtime_mode":"Executor","tool_access":"Limited",)"
       R"("memory_scope":"Domain","allow_delegate":false,"allow_workspace_write":false,)"
       R"("allow_execution_tools":false,"output_contract":"robot.routine.run.v1","metadata":{"p":1}})"},
      {"Analyst",
       R"({"role_id":"analyst","planning_layer":"Execution","runtime_mode":"Executor","tool_access":"Full",)"
       R"("memory_scope":"Workspace","allow_delegate":false,"allow_workspace_write":true,)"
       R"("allow_execution_tools":true,"metadata":{"p":1}})"},
  };
  // Carried unchanged into each contract, hence {"p":1} at the end of every row.
  const json::value profile = json::object{{"p", 1}};
  for (const auto& c : cases)
    EXPECT_EQ(write(job::default_role_runtime_contract(c.role, profile).to_json()), c.json)
        << c.role.value_or("none");
}

// Overrides are merged key by key and then applied on top of the role's built-in contract.
TEST(RoleRuntimeContract, OverridesMergeStepOverProfile) {
  const json::value profile = parse(R"({"role_runtime":{"tool_access":"limited","allow_delegate":true}})");
  const json::value step = parse(R"({"step_metadata":{"role_runtime":{"tool_access":" full "}}})");
  // The step's tool_access beats the profile's "limited". The profile alone sets allow_delegate,
  // which survives the merge and turns the worker's false into true.
  RoleRuntimeContract merged = job::resolve_role_runtime_contract(std::nullopt, profile, step);
  EXPECT_EQ(merged.tool_access, RoleToolAccess::Full);
  EXPECT_TRUE(merged.allow_delegate);
  // The merged object becomes the metadata as it was written: " full " keeps its spaces here,
  // though they were ignored in choosing Full.
  EXPECT_EQ(write(merged.metadata), R"({"tool_access":" full ","allow_delegate":true})");

  struct Case {
    std::optional<std::string> role;
    std::string step;
    std::string expected;  // the contract's JSON
  };
  // In the second row role_id changes the name only. The contract started as the worker's, so
  // allow_delegate stays false and allow_workspace_write stays true, where the built-in mayor has
  // the opposite; Strategic comes from the planning_layer key.
  const Case cases[] = {
      // Only the exact lower-case words switch; case names and capitals are ignored.
      {"worker", R"({"role_runtime":{"runtime_mode":"PlannerOnly","tool_access":"Disabled"}})",
       R"({"role_id":"worker","planning_layer":"Execution","runtime_mode":"Executor","tool_access":"Full",)"
       R"("memory_scope":"Workspace","allow_delegate":false,"allow_workspace_write":true,)"
       R"("allow_execution_tools":true,"metadata":{"runtime_mode":"PlannerOnly","tool_access":"Disabled"}})"},
      {"worker",
       R"({"metadata":{"role_runtime":{"runtime_mode":"planner_only","tool_access":"none","memory_scope":"step",)"
       R"("planning_layer":"strategic","role_id":" mayor ","output_contract":"c","allow_execution_tools":false}}})",
       R"({"role_id":"mayor","planning_layer":"Strategic","runtime_mode":"PlannerOnly","tool_access":"Disabled",)"
       R"("memory_scope":"Step","allow_delegate":false,"allow_workspace_write":true,)"
       R"("allow_execution_tools":false,"output_contract":"c","metadata":{"runtime_mode":"planner_only",)"
       R"("tool_access":"none","memory_scope":"step","planning_layer":"strategic","role_id":" mayor ",)"
       R"("output_contract":"c","allow_execution_tools":false}})"},
      // A string replaces the profile's object whole: nothing applies, it becomes the metadata.
      {"controller", R"({"role_runtime":"off"})",
       R"({"role_id":"controller","planning_layer":"Domain","runtime_mode":"PlannerOnly","tool_access":"Limited",)"
       R"("memory_scope":"Domain","allow_delegate":true,"allow_workspace_write":false,)"
       R"("allow_execution_tools":false,"metadata":"off"})"},
  };
  // The profile is empty in these rows, so a difference from the built-in contract can only come
  // from the step.
  for (const auto& c : cases)
    EXPECT_EQ(write(job::resolve_role_runtime_contract(c.role, json::object{}, parse(c.step)).to_json()),
              c.expected)
        << c.step;
  // Without any role_runtime the profile metadata is the contract's metadata.
  EXPECT_EQ(
      write(job::resolve_role_runtime_contract("lead", json::object{{"x", 1}}, json::object{}).metadata),
      R"({"x":1})");
}

}  // namespace
