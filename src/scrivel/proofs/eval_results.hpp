#pragma once
// The eval proof of a run_eval turn: the native eval harness runs, its report is wrapped into the
// eval-report payload, the command's quality packet is judged, and the result is written to
// wiki/reviews/scrivel/<session>/eval-report.json in the book (the latest run wins). The event that
// announces the file is built separately; the turn appends it.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// One eval result. Raises the error of the harness run or of the file write.
platform::Task<platform::json::array> runtime_turn_eval_results(std::string session_id, std::string book_root,
                                                                platform::json::value command,
                                                                std::int64_t created_at);
// The 19-member manifest (the file's content); runs the quality trial. Pure.
platform::json::object runtime_turn_eval_manifest(std::string_view session_id, std::string_view book_root,
                                                  const platform::json::value& command,
                                                  const platform::json::value& payload,
                                                  std::int64_t recorded_at);
std::string runtime_turn_eval_manifest_relative_path(std::string_view session_id);
platform::json::object runtime_turn_eval_owner();
// The "eval_report.manifest" event of one eval result. Pure.
platform::json::object runtime_turn_eval_event(std::string_view session_id, std::string_view command_id,
                                               const platform::json::value& command,
                                               const platform::json::value& eval_result,
                                               std::int64_t created_at);

}  // namespace scrivel
