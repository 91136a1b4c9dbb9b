#pragma once
// The native eval harness: a throw-away DidaRor module in the temporary directory (a new
// "tarnwick-scrivel-eval-XXXXXX" directory per run, left in place as the run's evidence) against which
// fourteen ordinary tool calls run through the same dispatcher runtime turns use, grouped into the
// "tool_harness" and "file_edit" harnesses of one report. Every call, `shell` included, runs with the
// fixture as its book root; the session's own book and journal are never touched.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// Creates the fixture root and its three starting files (roza.mod.json, roza.pkg, eval.drr).
platform::Task<void> prepare_eval_fixture(std::string root);

// Runs one tool call against the book and checks its expectations (an empty expectation is no check):
// {id, tool, status, accepted, detail, message, output_ok, path_ok, diff_ok, kind_ok, event}.
// Raises what the tool call raises.
platform::Task<platform::json::object> eval_tool_case(std::string session_id, std::string book_root,
                                                      std::string tool, std::string case_id,
                                                      platform::json::object arguments, std::int64_t now,
                                                      std::string expected_output, std::string expected_path,
                                                      std::string expected_diff, std::string expected_kind,
                                                      std::string detail);

// {kind, protocol, owner, source, session_id, generated_at, fixture_root, status, passed_harness_count,
// harness_count, harnesses}. Raises the first error of the fixture, a setup write or a tool call.
platform::Task<platform::json::object> native_eval_harness_report(std::string session_id, std::int64_t now);

// {id, title, status, passed_case_count, case_count, cases, evidence}.
platform::json::object eval_harness(std::string_view id, std::string_view title,
                                    const platform::json::array& cases);
// Records whose "status" is exactly the text "passed".
std::int64_t eval_passed_case_count(const platform::json::array& cases);
std::int64_t eval_passed_harness_count(const platform::json::array& harnesses);
// The record's "status" text, "missing" when absent or not a text.
std::string eval_harness_status(const std::optional<platform::json::object>& harness);
// The report's "harnesses" array, empty when absent or not an array.
platform::json::array eval_harnesses_or_empty(const std::optional<platform::json::object>& report);

}  // namespace scrivel
