/*
 * Builds a small module in a temporary directory, drives a fixed script of tool calls against it
 * and condenses the outcomes into a report. Each scripted case goes through run_case to
 * eval_tool_case, which sends it to the dispatcher and turns the execution into a pass or fail
 * record. The cases share state through the files in the fixture, so later ones rely on what
 * earlier ones wrote and the order is part of the script. The records are then split by position
 * into two harnesses, and the same counting rule is applied first to cases and then to harnesses.
 * The remaining helpers read the status and the harness list back out of a finished report.
 */
#include "scrivel/proofs/eval_harness.hpp"

#include <utility>
#include <vector>

#include "scrivel/journal/json.hpp"
#include "scrivel/tools/dispatch.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace json = platform::json;
namespace pathx = trelmont::pathx;

namespace {

constexpr const char* kModuleJson =
    "{\n  \"name\": \"scrivel/eval_fixture\",\n  \"version\": \"0.0.1\",\n  \"deps\": {},\n"
    "  \"preferred-target\": \"native\"\n}\n";
// The function name matters: the roza_ide outline case looks for "answer" in its output, so
// renaming it here means changing that expectation too.
constexpr const char* kEvalSource = "///|\npub fn answer() -> Int {\n  42\n}\n";
// Serves both the apply and the revert case. Its old side is one, two, three and must match the
// text written to tools/eval-diff.txt before the second batch.
constexpr const char* kUnifiedDiff =
    "--- a/tools/eval-diff.txt\n+++ b/tools/eval-diff.txt\n@@\n one\n-two\n+Two\n three\n";
// One diff touching two files. The cases using it expect the event path "patchset" instead of a
// file name.
constexpr const char* kPatchset =
    "--- a/tools/eval-patchset-a.txt\n+++ b/tools/eval-patchset-a.txt\n@@\n a\n-old\n+new\n"
    "--- a/tools/eval-patchset-b.txt\n+++ b/tools/eval-patchset-b.txt\n@@\n b\n-old\n+new\n";

// One scripted call with its expectations, where an empty text switches a check off. The texts are
// plain pointers and own nothing, so whatever they point to must live until the case has run. This
// matters for the shell case, which points into the local root string.
struct Case {
  const char* id;
  const char* tool;
  // Moved into the request when the case runs, so a Case can be run once.
  json::object arguments;
  const char* output;
  const char* path;
  const char* diff;
  const char* kind;
  const char* detail;
};

platform::Task<void> write_text(std::string path, std::string text) {
  co_await trelmont::fsx::write_bytes_to_file(std::move(path), std::move(text), 0644);
}

platform::Task<json::object> run_case(std::string session_id, std::string root, std::int64_t now, Case c) {
  // The tool goes before the case id here, although Case lists the id first. Both are texts, so
  // swapping them would still compile.
  co_return co_await eval_tool_case(session_id, root, c.tool, c.id, std::move(c.arguments), now, c.output,
                                    c.path, c.diff, c.kind, c.detail);
}

}  // namespace

platform::Task<void> prepare_eval_fixture(std::string root) {
  co_await trelmont::fsx::make_home_aware_directory(root);
  co_await write_text(pathx::join(root, "roza.mod.json"), kModuleJson);
  co_await write_text(pathx::join(root, "roza.pkg"), "");
  co_await write_text(pathx::join(root, "eval.drr"), kEvalSource);
}

// Accepted and the four expectation checks must all hold for a pass. Each check is also stored
// under its own name, so a failed record shows which one was missed.
platform::Task<json::object> eval_tool_case(std::string session_id, std::string book_root, std::string tool,
                                            std::string case_id, json::object arguments, std::int64_t now,
                                            std::string expected_output, std::string expected_path,
                                            std::string expected_diff, std::string expected_kind,
                                            std::string detail) {
  json::object request;
  request["protocol"] = "scrivel.v1";
  request["session_id"] = session_id;
  request["book_root"] = book_root;
  request["tool"] = tool;
  // The case id travels as the command id of the call.
  request["command_id"] = case_id;
  request["arguments"] = std::move(arguments);
  auto execution = co_await execute_tool_call(session_id, book_root, std::move(request), now);
  bool accepted = json_bool(execution, "accepted", false);
  // A missing result or event becomes an empty object. A case that expects something from it then
  // fails its check, while a case that expects nothing is unaffected.
  auto result = json_object_field_or_empty(execution, "result");
  auto event = json_object_field_or_empty(execution, "event");
  auto output = scrivel_json_string(result, "output", "");
  // Output and diff are searched for the expected text, while path and kind must match exactly.
  // For example, "hello scrivel" is found in the output "hello scrivel\n", but a path of
  // "./tools/eval.txt" would not equal "tools/eval.txt".
  bool output_ok = expected_output.empty() || output.find(expected_output) != std::string::npos;
  bool path_ok = expected_path.empty() || scrivel_json_string(event, "path", "") == expected_path;
  bool diff_ok = expected_diff.empty() ||
                 scrivel_json_string(event, "diff", "").find(expected_diff) != std::string::npos;
  bool kind_ok = expected_kind.empty() || scrivel_json_string(event, "kind", "") == expected_kind;
  json::object record;
  record["id"] = tool;
  record["tool"] = tool;
  record["status"] = accepted && output_ok && path_ok && diff_ok && kind_ok ? "passed" : "failed";
  record["accepted"] = accepted;
  record["detail"] = detail;
  record["message"] = scrivel_json_string(result, "message", "");
  record["output_ok"] = output_ok;
  record["path_ok"] = path_ok;
  record["diff_ok"] = diff_ok;
  record["kind_ok"] = kind_ok;
  // Moved last, because the path, diff and kind checks above still read from the event.
  record["event"] = std::move(event);
  co_return record;
}

// Entries that are not objects, or whose status is absent or not a text, are skipped without an
// error. They still count towards the total in eval_harness and so turn the harness to failed.
std::int64_t eval_passed_case_count(const json::array& cases) {
  std::int64_t count = 0;
  for (const auto& record : cases) {
    const auto* status = record.is_object() ? record.as_object().if_contains("status") : nullptr;
    if (status != nullptr && status->is_string() && status->as_string() == "passed") ++count;
  }
  return count;
}

// Works unchanged on harnesses because eval_harness gives them the same "status" field as a case
// record.
std::int64_t eval_passed_harness_count(const json::array& harnesses) {
  return eval_passed_case_count(harnesses);
}

// One case short is enough to fail: with 6 of 7 passed the status is "failed" and the evidence
// reads "6/7 case(s) passed." An empty list compares 0 with 0 and reports "passed".
json::object eval_harness(std::string_view id, std::string_view title, const json::array& cases) {
  auto passed = eval_passed_case_count(cases);
  auto total = static_cast<std::int64_t>(cases.size());
  json::object harness;
  harness["id"] = id;
  harness["title"] = title;
  harness["status"] = passed == total ? "passed" : "failed";
  harness["passed_case_count"] = passed;
  harness["case_count"] = total;
  harness["cases"] = cases;
  harness["evidence"] = std::to_string(passed) + "/" + std::to_string(total) + " case(s) passed.";
  return harness;
}

std::string eval_harness_status(const std::optional<json::object>& harness) {
  if (!harness) return "missing";
  const auto* status = harness->if_contains("status");
  return status != nullptr && status->is_string() ? std::string(status->as_string()) : "missing";
}

json::array eval_harnesses_or_empty(const std::optional<json::object>& report) {
  if (!report) return {};
  const auto* harnesses = report->if_contains("harnesses");
  return harnesses != nullptr && harnesses->is_array() ? harnesses->as_array() : json::array{};
}

// Runs the cases in three batches, because the diff cases need files that have to be written
// between them.
platform::Task<json::object> native_eval_harness_report(std::string session_id, std::int64_t now) {
  auto root = trelmont::fsx::mkdtemp(pathx::join(trelmont::os::tmpdir(), "tarnwick-scrivel-eval-XXXXXX"));
  co_await prepare_eval_fixture(root);
  constexpr const char* none = "";
  // These five cases form a chain on tools/eval.txt. The write leaves "hello scrivel", the edit
  // makes it "hello Scrivel", the patch makes it "hello Scrivel patched" and the revert goes back
  // to "hello Scrivel". The revert is given the same old and new strings as the patch, not swapped
  // ones.
  std::vector<Case> first = {
      {"eval-write",
       "write",
       {{"path", "tools/eval.txt"}, {"content", "hello scrivel\n"}},
       none,
       "tools/eval.txt",
       none,
       none,
       "writes a Pagrel-owned file and emits diff evidence"},
      {"eval-read",
       "read",
       {{"path", "tools/eval.txt"}},
       "hello scrivel",
       none,
       none,
       none,
       "reads the file previously written by the native tool harness"},
      {"eval-edit",
       "edit",
       {{"path", "tools/eval.txt"}, {"old_string", "scrivel"}, {"new_string", "Scrivel"}},
       none,
       "tools/eval.txt",
       "+hello Scrivel",
       none,
       "edits a file and emits source-bounded diff evidence"},
      {"eval-apply-patch",
       "apply_patch",
       {{"path", "tools/eval.txt"},
        {"old_string", "hello Scrivel"},
        {"new_string", "hello Scrivel patched"},
        {"verification_command", "grep 'hello Scrivel patched' tools/eval.txt"}},
       none,
       "tools/eval.txt",
       "+hello Scrivel patched",
       "runtime.patch_applied",
       "applies a reviewed text patch, verifies it, and emits runtime patch proof"},
      {"eval-revert-patch",
       "revert_patch",
       {{"path", "tools/eval.txt"}, {"old_string", "hello Scrivel"}, {"new_string", "hello Scrivel patched"}},
       none,
       "tools/eval.txt",
       "+hello Scrivel",
       "runtime.patch_reverted",
       "reverts a reviewed text patch and emits runtime patch proof"},
  };
  std::vector<json::object> records;
  // Each call is awaited before the next starts, so a case sees the files its predecessors left.
  // Records are appended in script order, which the index lists further down depend on.
  for (auto& c : first) records.push_back(co_await run_case(session_id, root, now, std::move(c)));
  co_await write_text(pathx::join(root, "tools/eval-diff.txt"), "one\ntwo\nthree\n");
  // Reverting uses the same diff read backwards, so the line it adds is "+two", where applying
  // adds "+Two".
  std::vector<Case> second = {
      {"eval-apply-unified-patch",
       "apply_patch",
       {{"diff", kUnifiedDiff}},
       none,
       "tools/eval-diff.txt",
       "+Two",
       "runtime.patch_applied",
       "applies a reviewed unified diff and emits runtime patch proof"},
      {"eval-revert-unified-patch",
       "revert_patch",
       {{"diff", kUnifiedDiff}},
       none,
       "tools/eval-diff.txt",
       "+two",
       "runtime.patch_reverted",
       "reverts a reviewed unified diff and emits runtime patch proof"},
  };
  for (auto& c : second) records.push_back(co_await run_case(session_id, root, now, std::move(c)));
  // Both files must exist with the old line before the patchset is applied, since the one diff
  // changes them together.
  co_await write_text(pathx::join(root, "tools/eval-patchset-a.txt"), "a\nold\n");
  co_await write_text(pathx::join(root, "tools/eval-patchset-b.txt"), "b\nold\n");
  // The shell case expects the fixture path in the output of pwd, which shows where the command
  // ran. The roza_check case sets no expectations, so acceptance alone decides it; roza_cmd adds
  // only the event kind.
  std::vector<Case> third = {
      {"eval-apply-patchset",
       "apply_patch",
       {{"diff", kPatchset}},
       none,
       "patchset",
       "+new",
       "runtime.patch_applied",
       "applies a reviewed multi-file unified diff patchset and emits runtime patch proof"},
      {"eval-revert-patchset",
       "revert_patch",
       {{"diff", kPatchset}},
       none,
       "patchset",
       "+old",
       "runtime.patch_reverted",
       "reverts a reviewed multi-file unified diff patchset and emits runtime patch proof"},
      {"eval-shell",
       "shell",
       {{"cmd", "pwd"}, {"timeout_ms", 5000}},
       root.c_str(),
       none,
       none,
       none,
       "runs shell commands inside the selected book root"},
      {"eval-roza-ide",
       "roza_ide",
       {{"action", "outline"}, {"path", "."}, {"target", "native"}, {"timeout_ms", 30000}},
       "answer",
       none,
       none,
       "roza_ide.finished",
       "runs read-only DidaRor semantic navigation from the selected book root"},
      {"eval-roza-cmd",
       "roza_cmd",
       {{"command", "check"}, {"target", "native"}, {"timeout_ms", 30000}},
       none,
       none,
       none,
       "roza_cmd.finished",
       "runs structured DidaRor commands from the selected book root"},
      {"eval-roza-check",
       "roza_check",
       {{"timeout_ms", 30000}},
       none,
       none,
       none,
       none,
       "runs DidaRor checks from the selected book root"},
      {"eval-finish",
       "finish",
       {{"answer", "eval complete"}},
       "eval complete",
       none,
       none,
       none,
       "records terminal finish output"},
  };
  for (auto& c : third) records.push_back(co_await run_case(session_id, root, now, std::move(c)));
  // records: 0 write, 1 read, 2 edit, 3-8 the apply/revert pairs, 9 shell, 10-12 roza, 13 finish
  json::array tool_cases;
  // Positions come from the batch sizes: 5 cases fill 0 to 4, 2 fill 5 and 6, and 7 fill 7 to 13.
  // Inserting or moving a case shifts these numbers, and both selections must be changed with it.
  for (std::size_t i : {0, 1, 9, 10, 11, 12, 13}) tool_cases.emplace_back(records[i]);
  json::array edit_cases;
  // The upper bound is included, giving seven records: the edit and three pairs of apply and
  // revert.
  for (std::size_t i = 2; i <= 8; ++i) edit_cases.emplace_back(records[i]);
  json::array harnesses;
  harnesses.emplace_back(eval_harness("tool_harness", "Native tool harness", tool_cases));
  harnesses.emplace_back(eval_harness("file_edit", "Native file-edit harness", edit_cases));
  auto passed = eval_passed_harness_count(harnesses);
  // Taken before the array is moved into the report below. There are two harnesses, so the report
  // passes only when both do.
  auto total = static_cast<std::int64_t>(harnesses.size());
  auto report = record_head("scrivel-native-eval-harness-report");
  report["source"] = "tarnwick-native-eval-harness";
  report["session_id"] = session_id;
  report["generated_at"] = now;
  report["fixture_root"] = root;
  report["status"] = passed == total ? "passed" : "failed";
  report["passed_harness_count"] = passed;
  report["harness_count"] = total;
  report["harnesses"] = std::move(harnesses);
  co_return report;
}

}  // namespace scrivel
