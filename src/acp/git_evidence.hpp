#pragma once
// Git evidence of an ACP run and its patch receipt: the HEAD commit and short status of the run's working
// tree before and after the backend ran, the changed paths, git's whitespace check and the commit subject,
// combined into one receipt object. Also the readers of the run request's metadata (top level or nested
// under "step_metadata"/"metadata") that the receipt and the repair commit share, and the repair commit
// itself: after a successful backend run whose metadata asks for it, the owned target files are committed
// as "Tarnwick ACP".
//
// Every git call runs "git" in the plan's working directory through internal::git::run (empty standard
// input, no inherited repository variables). Nothing here raises: a git process that cannot run or exits
// non-zero yields an empty text, an empty list or a fixed word.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/records.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/spawn/spawn.hpp"

namespace acp {

inline constexpr std::string_view kPatchReceiptContract = "vantrope.repair.patch_receipt.v1";
inline constexpr std::string_view kRepairCommitterName = "Tarnwick ACP";
inline constexpr std::string_view kRepairCommitterEmail = "acp@tarnwick.invalid";

// ---- git readers ----
platform::Task<std::optional<std::string>> acp_git_stdout(std::string cwd, std::vector<std::string> args);
platform::Task<std::string> acp_git_head(std::string cwd);
platform::Task<std::string> acp_git_status(std::string cwd);
platform::Task<std::string> acp_git_diff_check_status(std::string cwd);
platform::Task<std::string> acp_git_commit_message(std::string cwd, std::string base_head,
                                                   std::string final_head);
platform::Task<std::vector<std::string>> acp_changed_files_between_heads(std::string cwd,
                                                                         std::string base_head,
                                                                         std::string final_head);
std::vector<std::string> acp_changed_files_from_status(std::string_view status);
std::optional<std::string> acp_changed_file_from_status_line(std::string_view line);

// ---- receipt ----
std::string acp_patch_receipt_commit_status(std::string_view base_head, std::string_view final_head,
                                            const std::vector<std::string>& changed_files);
std::string acp_patch_receipt_result_decision(const trelmont::spawn::CompletedProcess& backend,
                                              const std::vector<std::string>& changed_files,
                                              std::string_view diff_check_status,
                                              std::string_view commit_status);
platform::Task<boost::json::object> acp_patch_receipt(AcpLaunchPlan plan, AcpRunRequest request,
                                                      trelmont::spawn::CompletedProcess backend,
                                                      std::string base_head, std::string base_status,
                                                      std::string final_head, std::string final_status);

// ---- metadata readers ----
std::optional<boost::json::value> acp_json_field_with_step_metadata(const boost::json::value& v,
                                                                    std::string_view key);
std::optional<std::string> acp_json_string_field(const boost::json::value& v, std::string_view key);
std::optional<std::string> acp_json_string_field_with_step_metadata(const boost::json::value& v,
                                                                    std::string_view key);
std::optional<bool> acp_json_bool_field_with_step_metadata(const boost::json::value& v, std::string_view key);
boost::json::array acp_json_array_field(const boost::json::value& v, std::string_view key);
std::vector<std::string> acp_json_string_array_values(const boost::json::value& v, std::string_view key);
bool acp_git_policy_commit_after_validation(const boost::json::value& metadata);
std::vector<std::string> acp_source_relative_target_files(std::string_view source_root,
                                                          const boost::json::value& metadata);
// None for a blank entry, an absolute path outside the root, or any path with a ".." segment.
std::optional<std::string> acp_source_relative_target_file(std::string_view source_root,
                                                           std::string_view entry);

// ---- repair commit ----
platform::Task<void> acp_commit_repair_owned_files_after_validation(AcpLaunchPlan plan,
                                                                    trelmont::spawn::CompletedProcess backend,
                                                                    boost::json::value metadata,
                                                                    std::string base_status);
std::vector<std::string> acp_filter_new_non_target_files(const std::vector<std::string>& before,
                                                         const std::vector<std::string>& after,
                                                         const std::vector<std::string>& targets);
std::vector<std::string> acp_filter_changed_target_files(const std::vector<std::string>& changed,
                                                         const std::vector<std::string>& targets);
platform::Task<void> acp_restore_tracked_files(std::string cwd, std::vector<std::string> paths);
std::string acp_repair_commit_message(const boost::json::value& metadata);
// Stages `paths` and commits exactly those paths (whatever else the index holds stays staged, uncommitted).
platform::Task<bool> acp_git_add_and_commit(std::string cwd, std::vector<std::string> paths,
                                            std::string message);

}  // namespace acp
