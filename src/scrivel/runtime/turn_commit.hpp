#pragma once
// The git commit of a "commit" turn: status, add, commit and rev-parse in the book's own repository, always
// answered as one "scrivel-commit-result" record (never raised), and the "runtime.commit_created" /
// "runtime.commit_failed" event of that record.
//
// The book must be the top of its own repository: a book inside another repository would commit into that
// one, so it is refused with a failed record. Every git run has hooks switched off (core.hooksPath=/dev/null)
// because the files a turn wrote could otherwise run as hooks without an approval; git children get the
// process service's git environment (no inherited GIT_DIR and friends, no terminal prompt).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// The detail of the failed record of a book that is not the top of its own repository.
inline constexpr std::string_view kScrivelCommitNotRepositoryTop =
    "The book root is not the top of its own git repository; no commit was made.";

// Exactly one commit result record.
platform::Task<platform::json::array> runtime_turn_commit_results(std::string session_id,
                                                                  std::string book_root,
                                                                  platform::json::value command,
                                                                  std::int64_t created_at);
std::string runtime_turn_commit_message(const platform::json::value& command, std::string_view command_id);
// The first line of the trimmed text, trimmed, at most 180 UTF-16 units (a cut never splits a pair).
std::string runtime_turn_commit_message_clean(std::string_view text);
std::vector<std::string> runtime_turn_commit_status_args();
std::vector<std::string> runtime_turn_commit_add_args();
// One git run in the book root: {ok, status, elapsed_ms, message, output, truncated}, or {ok: false,
// status: -1, message: "error running git: ...", output: ""} when git could not run to its end.
platform::Task<platform::json::object> runtime_turn_git(std::string book_root, std::vector<std::string> args,
                                                        std::int32_t timeout_ms,
                                                        std::int32_t max_output_chars);
platform::json::object runtime_turn_commit_result(std::string_view session_id, std::string_view book_root,
                                                  const platform::json::value& command, bool accepted,
                                                  std::string_view commit_message,
                                                  std::string_view status_before, std::string_view commit_sha,
                                                  std::string_view detail, std::string_view output,
                                                  std::int64_t created_at);
platform::json::object runtime_turn_commit_event(std::string_view session_id, std::string_view command_id,
                                                 const platform::json::value& command,
                                                 const platform::json::value& commit_result,
                                                 std::int64_t created_at);

}  // namespace scrivel
