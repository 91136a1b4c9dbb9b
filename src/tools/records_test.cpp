// The tools' argument and result records: every member written in its place, and arguments read back
// unchanged, with the failure texts and places of bad arguments.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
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

namespace tools {
namespace {

namespace json = platform::json;

// A fully filled item, used by the Items case, the check without notes and the round trip. Members
// are given by position, in the order the JSON has them: content, created_at, id, notes, priority,
// status, updated_at. The two times differ, so swapping them would show.
todo::Item item() {
  return todo::Item{"write docs", "t0", "0a1b2c3d", "short", todo::Priority::High, todo::Status::InProgress,
                    "t1"};
}

// Builds each record with known values and compares its written JSON as one exact string, so a
// renamed, missing, extra or reordered member fails the case. Records are filled by position, so a
// new member in the middle of one shifts the values after it.
TEST(ToolRecords, EveryMemberWrittenInPlace) {
  struct Case {
    const char* name;
    std::function<json::value()> write;
    const char* expected;
  };
  // Two cases capture this handle by reference, so it has to outlive the calls made in the loop
  // below. One nests it as an object, the other as an array element.
  const internal::worktree::WorktreeHandle handle{"/r", "/r/.wt/a", "wt-a", "a"};
  const std::vector<Case> cases = {
      {"FileEntry", [] { return list_files::FileEntry{"a", "file", true}.to_json(); },
       R"({"name":"a","kind":"file","is_hidden":true})"},
      {"ListFilesResult",
       [] { return list_files::ListFilesResult{"d", {{"a", "directory", false}}, 3, 2, 1}.to_json(); },
       R"({"path":"d","entries":[{"name":"a","kind":"directory","is_hidden":false}],"total_count":3,)"
       R"("file_count":2,"directory_count":1})"},
      {"GlobFilesResult",
       [] { return glob_files::GlobFilesResult{"r", "*.c", {"a.c", "b.c"}, 7, true, true}.to_json(); },
       R"({"root":"r","pattern":"*.c","matches":["a.c","b.c"],"total_matches":7,"truncated":true,)"
       R"("respect_gitignore":true})"},
      {"PatchEditResult",
       [] {
         // patch_valid and changed get opposite values, so exchanging the two shows. The mode is
         // written as the enumerator's name, not as a number.
         return patch_edit::PatchEditResult{
             patch_edit::PatchEditMode::Apply, false, true, "s", {"a"}, {"m"}, {"d"}, 3}
             .to_json();
       },
       R"({"mode":"Apply","patch_valid":false,"changed":true,"summary":"s","added":["a"],"modified":["m"],)"
       R"("deleted":["d"],"file_count":3})"},
      {"write_to_file::Result", [] { return write_to_file::Result{"/w/a"}.to_json(); }, R"({"path":"/w/a"})"},
      {"ReadFileToolResult", [] { return read_file::ReadFileToolResult{"a", "x\n", 2, 5}.to_json(); },
       R"({"path":"a","content":"x\n","start_line":2,"end_line":5})"},
      {"SearchResultData",
       [] {
         // total_matches is 4 while results holds one match: the count is written from its own
         // field and not taken from the list, so a shortened list can carry a larger total.
         return search_files::SearchResultData{search_files::SearchKind::Regex, "q",  "p", "*.h", 1, 4,
                                               {{"1: x", 1, "x", "a.h"}},       true, "m"}
             .to_json();
       },
       R"({"kind":"Regex","query":"q","path":"p","file_pattern":"*.h","context_lines":1,"total_matches":4,)"
       R"("results":[{"context":"1: x","line_number":1,"match_line":"x","path":"a.h"}],"truncated":true,)"
       R"("message":"m"})"},
      {"DidarorToolResult",
       [] {
         return search_files::DidarorToolResult{
             search_files::SearchKind::DidarorReferences, "q", "p", "w", "o", "m"}
             .to_json();
       },
       R"({"kind":"DidarorReferences","query":"q","path":"p","working_directory":"w","output":"o","message":"m"})"},
      {"ListResourcesResult",
       [] {
         return list_resources::ListResourcesResult{
             {{"file:///a", list_resources::ResourceSummaryKind::Skill, "t", "d", json::object{{"k", 1}}}},
             9,
             true}
             .to_json();
       },
       R"({"resources":[{"uri":"file:///a","kind":"Skill","title":"t","description":"d","metadata":{"k":1}}],)"
       R"("total_resources":9,"truncated":true})"},
      {"EnterWorktreeResult",
       [&] { return enter_worktree::EnterWorktreeResult{handle, true, "n"}.to_json(); },
       R"({"handle":)"
       R"({"repo_root":"/r","path":"/r/.wt/a","branch_name":"wt-a","task_key":"a"})"
       R"(,"created":true,"note":"n"})"},
      {"ExitWorktreeResult", [] { return exit_worktree::ExitWorktreeResult{"/p", "/r", false}.to_json(); },
       R"({"path":"/p","repo_root":"/r","removed":false})"},
      {"ListWorktreesResult",
       [&] { return list_worktrees::ListWorktreesResult{"/r", "/c", {handle}}.to_json(); },
       R"({"repo_root":"/r","current_cwd":"/c","worktrees":[)"
       R"({"repo_root":"/r","path":"/r/.wt/a","branch_name":"wt-a","task_key":"a"}]})"},
      {"Items", [] { return todo::Items{{item()}, "c", "u"}.to_json(); },
       R"({"todos":[{"content":"write docs","created_at":"t0","id":"0a1b2c3d","notes":"short",)"
       R"("priority":"High","status":"InProgress","updated_at":"t1"}],"created_at":"c","updated_at":"u"})"},
      {"TodoWriteResult", [] { return todo::TodoWriteResult{{}, "m", {}, true}.to_json(); },
       R"({"todos":[],"message":"m","updated_todos":[],"is_new_creation":true})"},
      {"WebSearchResult",
       [] {
         return web_search::WebSearchResult{"q", "u", "a", {{"t", "l", "s", "src", "d", 1}}, "src"}.to_json();
       },
       R"({"query":"q","search_url":"u","answer":"a","results":[{"title":"t","url":"l","snippet":"s",)"
       R"("source":"src","domain":"d","rank":1}],"source":"src"})"},
      {"WebSearchResult without optionals",
       [] {
         // The two empty braces stand for an unset answer and an unset domain. Both vanish from
         // the JSON altogether instead of being written as null or as an empty string, so a reader
         // has to test for presence.
         return web_search::WebSearchResult{"q", "u", {}, {{"t", "l", "s", "src", {}, 2}}, "src"}.to_json();
       },
       R"({"query":"q","search_url":"u","results":[{"title":"t","url":"l","snippet":"s","source":"src",)"
       R"("rank":2}],"source":"src"})"},
      {"WebFetchResult",
       [] {
         return web_fetch::WebFetchResult{"u", "f", "d",  200, "text/html",
                                          "T", "x", true, "s", json::object{{"k", 1}}}
             .to_json();
       },
       R"({"url":"u","final_url":"f","domain":"d","status_code":200,"content_type":"text/html","title":"T",)"
       R"("text":"x","truncated":true,"source":"s","metadata":{"k":1}})"},
      {"CommandResult Completed",
       [] {
         // CommandResult holds one outcome at a time and is written as an array of two: the
         // outcome's name, then an object with its members.
         return execute_command::CommandResult{execute_command::Completed{"c", 1, "o", "e", 9}}.to_json();
       },
       R"(["Completed",{"command":"c","status":1,"stdout":"o","stderr":"e","max_output_lines":9}])"},
      {"CommandResult TimedOut",
       [] {
         // The shape is that of Completed, but with timeout where status was, so a reader must
         // look at the name first to know which member to expect.
         return execute_command::CommandResult{execute_command::TimedOut{"c", 5, "o", "e", 9}}.to_json();
       },
       R"(["TimedOut",{"command":"c","timeout":5,"stdout":"o","stderr":"e","max_output_lines":9}])"},
      {"DelegateRunResult",
       [] {
         // step_config is given a JSON null and must appear as null. That differs from an unset
         // optional, such as answer in the web search case, which is left out.
         return delegate_run::DelegateRunResult{"t",   "r", "e",   "p", "m",     "x",
                                                false, 2,   false, "k", nullptr, "s"}
             .to_json();
       },
       R"({"title":"t","request_text":"r","expected_output":"e","child_profile":"p","execution_mode":"m",)"
       R"("execution_target":"x","include_parent_outputs":false,"max_depth":2,"bounded":false,"step_kind":"k",)"
       R"("step_config":null,"summary":"s"})"},
      {"UnlimitedOcrResult",
       [] { return unlimited_ocr::UnlimitedOcrResult{"e", "p", "o", "i", "c", 3, "so", "se"}.to_json(); },
       R"({"ocr_engine":"e","pdf_path":"p","output_dir":"o","infer_script":"i","command":"c","status":3,)"
       R"("stdout":"so","stderr":"se"})"},
      {"RuntimeContextResult",
       [] {
         // The fourth value, between run_id and step_id, is left empty and has no member in the
         // expected JSON, so it drops out while those after it keep their names.
         return runtime_context::RuntimeContextResult{
             "/c", "/h", "r", {}, "s", "m", "e", "t", "/w", json::object{{"k", true}}, {"a", "b"}}
             .to_json();
       },
       R"({"cwd":"/c","home":"/h","run_id":"r","step_id":"s","model_name":"m","execution_mode":"e",)"
       R"("execution_target":"t","workspace_dir":"/w","execution_isolation":{"k":true},"enabled_tools":["a","b"]})"},
      {"ReadResourceResult",
       [] {
         return read_resource::ReadResourceResult{
             "u", "r", resources::ResourceKind::Worktree, "x", true, "text/plain", json::object{}}
             .to_json();
       },
       R"({"uri":"u","resolved_uri":"r","kind":"Worktree","text":"x","truncated":true,"content_type":"text/plain",)"
       R"("metadata":{}})"},
      {"TodoReadResult", [] { return todo::TodoReadResult{{}}.to_json(); }, R"({"todos":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.write()), c.expected) << c.name;
  // A todo item without notes leaves the member out.
  todo::Item bare = item();
  // The search covers the whole text, values included, which works because no value in item()
  // contains the word notes.
  bare.notes.reset();
  EXPECT_EQ(json::write(bare.to_json()).find("notes"), std::string::npos);
  // Reading back what was written must give an equal item, so the enum names High and InProgress
  // have to be accepted as input too.
  EXPECT_EQ(todo::Item::from_json(item().to_json()), item());
}

// Decodes each input and puts the outcome into one string, either the decoded members as JSON or
// the failure text. Three inputs have a bad optional member and also lack a required one, which
// fixes the order of checks: the bad member is the one reported.
TEST(ToolRecords, ArgumentsReadBackAndFailInPlace) {
  struct Case {
    const char* name;
    std::function<json::value(const json::value&)> read_write;  // decode, then the decoded members as JSON
    const char* input;
    const char* expected;  // the members read, or the failure's decode text
  };
  auto text = [](const json::value& v) { return v; };
  const std::vector<Case> cases = {
      {"InputPath",
       [&](const json::value& v) { return text(json::value(list_files::InputPath::from_json(v).path)); },
       R"({"path":"a","x":1})", R"("a")"},
      {"InputPath missing",
       [&](const json::value& v) { return text(json::value(list_files::InputPath::from_json(v).path)); },
       R"({})", "Missing field path"},
      {"InputPath not object",
       [&](const json::value& v) { return text(json::value(list_files::InputPath::from_json(v).path)); },
       R"([])", "Expected object to deserialize InputPath"},
      {"write_to_file::Params",
       [](const json::value& v) {
         // separator is optional, so the dereference below is valid only because the input
         // supplies one. The two cases that follow read just path: with content and path both
         // absent, path is the one reported, and a separator of null counts as a wrong type, not
         // as absent.
         auto p = write_to_file::Params::from_json(v);
         return json::value(
             json::array{json::value(p.content), json::value(p.path), json::value(*p.separator)});
       },
       R"({"content":"c","path":"p","separator":"s"})", R"(["c","p","s"])"},
      {"write_to_file::Params path missing first",
       [](const json::value& v) { return json::value(write_to_file::Params::from_json(v).path); }, R"({})",
       "Missing field path"},
      {"write_to_file::Params bad type before missing",
       [](const json::value& v) { return json::value(write_to_file::Params::from_json(v).path); },
       R"({"separator":null})", "/separator String::from_json: expected string"},
      {"patch_edit::Params",
       [](const json::value& v) {
         // mode comes back as the text given, lower-case apply; decoding does not turn it into the
         // enumerator that PatchEditResult writes as Apply.
         auto p = patch_edit::Params::from_json(v);
         return json::value(json::array{json::value(p.patch), json::value(*p.mode)});
       },
       R"({"patch":"x","mode":"apply"})", R"(["x","apply"])"},
      {"ReadFileInput",
       [](const json::value& v) {
         // Line numbers accept a fraction and drop it: start_line 2.7 reads as 2.
         auto p = read_file::ReadFileInput::from_json(v);
         return json::value(
             json::array{json::value(p.path), json::value(*p.start_line), json::value(*p.end_line)});
       },
       R"({"path":"a","start_line":2.7,"end_line":9})", R"(["a",2,9])"},
      {"ReadFileInput end_line before missing path",
       [](const json::value& v) {
         // The second argument is the place at which decoding starts, so the failure is reported
         // at /args/end_line rather than /end_line.
         return json::value(read_file::ReadFileInput::from_json(v, {std::string("args")}).path);
       },
       R"({"end_line":"x"})", "/args/end_line Int::from_json: expected number"},
      {"GlobFilesInput",
       [](const json::value& v) {
         // pattern is the one member read without a dereference; the other five are optional, and
         // the input sets them all. A max_results too large for the integer, such as 1e12 in the
         // overflow case below, is a failure and is not clamped.
         auto p = glob_files::GlobFilesInput::from_json(v);
         return json::value(json::array{json::value(*p.path), json::value(p.pattern),
                                        json::value(*p.max_results), json::value(*p.respect_gitignore),
                                        json::value(*p.include_hidden), json::value(*p.include_directories)});
       },
       R"({"path":"d","pattern":"*","max_results":3,"respect_gitignore":false,"include_hidden":true,)"
       R"("include_directories":true})",
       R"(["d","*",3,false,true,true])"},
      {"apply_patch::Params",
       [](const json::value& v) { return json::value(apply_patch::Params::from_json(v).patch); },
       R"({"patch":7})", "/patch String::from_json: expected string"},
      {"GlobFilesInput overflow",
       [](const json::value& v) { return json::value(glob_files::GlobFilesInput::from_json(v).pattern); },
       R"({"max_results":1e12})", "/max_results Int::from_json: overflow"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = json::write(c.read_write(json::parse(c.input)));
    } catch (const json::DecodeError& e) {
      // A failure at the top level has an empty pointer and gives the message alone, as in
      // "Missing field path"; otherwise the place comes first, as in "/patch String::from_json:
      // expected string". A missing member is thus reported at the object that lacks it.
      // Exceptions of other types are not caught here and end the test.
      got = e.pointer().empty() ? std::string(e.what()) : e.pointer() + " " + e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tools
