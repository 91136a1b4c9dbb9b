#pragma once
// The book result of a turn that produced packages: a "scrivel-book-result" record listing the book files of
// the turn's packages, with a summary and an embedded executable book event asking for review, written to
// portable/app-tool/scrivel/<session>/book-result-<command>.json.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// Empty without package results (nothing written); else the one record, after it was written. Raises the
// write's error.
platform::Task<platform::json::array> runtime_turn_book_results(std::string session_id, std::string book_root,
                                                                platform::json::value command,
                                                                platform::json::value execution,
                                                                platform::json::array package_results,
                                                                std::int64_t created_at);
std::vector<std::string> runtime_turn_book_result_artifacts(const platform::json::array& package_results,
                                                            std::string_view result_path);
void runtime_turn_push_unique_artifact(std::vector<std::string>& list, std::string_view path);
std::string runtime_turn_book_result_id(std::string_view session_id, std::string_view command_id);
std::string runtime_turn_book_result_summary(const platform::json::value& command,
                                             const platform::json::value& execution,
                                             const std::vector<std::string>& artifacts);
std::string runtime_turn_finish_answer(const platform::json::value& execution);
std::string runtime_turn_book_result_book_id(const platform::json::value& command,
                                             std::string_view book_root);

}  // namespace scrivel
