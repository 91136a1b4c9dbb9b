#include "tools/enter_worktree/worktree_tools.hpp"

#include <string_view>
#include <tuple>

#include "internal/git/git.hpp"
#include "internal/jsonx/record.hpp"
#include "tools/arguments/arguments.hpp"
#include "trelmont/fsx/confine.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

// The results' JSON forms: members in write order.
namespace internal::jsonx {

JSONX_RECORD_FORM(tools::enter_worktree::EnterWorktreeResult, field("handle", &R::handle),
                  field("created", &R::created), field("note", &R::note));

JSONX_RECORD_FORM(tools::exit_worktree::ExitWorktreeResult, field("path", &R::path),
                  field("repo_root", &R::repo_root), field("removed", &R::removed));

JSONX_RECORD_FORM(tools::list_worktrees::ListWorktreesResult, field("repo_root", &R::repo_root),
                  field("current_cwd", &R::current_cwd), field("worktrees", &R::worktrees));

}  // namespace internal::jsonx

namespace {

namespace json = platform::json;
using platform::Task;

// Outside values that git would read as options are refused before anything runs.
std::optional<std::string> option_like(
    std::initializer_list<std::pair<const char*, const std::optional<std::string>*>> values) {
  for (const auto& [what, v] : values)
    if (*v && !(*v)->empty() && (**v)[0] == '-')
      return std::string(what) + " must not begin with \"-\": " + **v;
  return std::nullopt;
}

}  // namespace

namespace tools::enter_worktree {

json::value EnterWorktreeResult::to_json() const { return internal::jsonx::write_record(*this); }

Task<bool> path_exists(std::string path) {
  try {
    co_return co_await trelmont::fsx::exists(std::move(path));
  } catch (const std::exception&) {
    tool::rethrow_if_cancelled();
  }
  co_return false;
}

tool::Tool<EnterWorktreeResult> create(std::string cwd) {
  json::object props;
  props["task_key"] = arguments::property(
      "string", "Short task label used to derive the worktree path and default branch name");
  props["base_dir"] = arguments::property("string", "Optional base directory for the worktree root");
  props["branch_name"] = arguments::property("string", "Optional explicit branch name");
  props["commit"] = arguments::property("string", "Optional commit-ish to base the worktree on");
  props["force_new_branch"] =
      arguments::property("boolean", "Whether to replace an existing branch with the same name");
  using Result = tool::ToolResult<EnterWorktreeResult>;
  return tool::Tool<EnterWorktreeResult>::create(
      "Create or reuse an isolated git worktree for a coding subtask. This provisions the worktree and "
      "returns its "
      "path and branch; it does not automatically change the agent cwd.",
      "enter_worktree", arguments::object_schema(std::move(props), json::array{"task_key"}),
      [cwd = std::move(cwd)](json::value args) -> Task<Result> {
        auto key = arguments::text(args, "task_key");
        if (!key) co_return Result::error("Error: 'task_key' parameter is required");
        auto base = arguments::text(args, "base_dir"), branch = arguments::text(args, "branch_name"),
             commit = arguments::text(args, "commit");
        const json::value* force = arguments::member(args, "force_new_branch");
        bool force_new = force && force->is_bool() && force->get_bool();
        if (auto refused =
                option_like({{"branch name", &branch}, {"commit", &commit}, {"base directory", &base}}))
          co_return Result::error("Error planning worktree: " + *refused);
        std::optional<internal::worktree::WorktreeHandle> handle;
        std::string failure;
        try {
          handle = co_await internal::worktree::plan_worktree(cwd, *key, base, branch);
        } catch (const std::exception& e) {
          tool::rethrow_if_cancelled();
          failure = "Error planning worktree: " + platform::error_text(e);
        }
        if (!handle) co_return Result::error(failure);
        if (co_await path_exists(handle->path))
          co_return Result(EnterWorktreeResult{
              *handle, false,
              "Existing worktree reused. Use this path explicitly in follow-up tools or shell commands."});
        try {
          co_await internal::worktree::create_worktree(*handle, commit, force_new);
        } catch (const std::exception& e) {
          tool::rethrow_if_cancelled();
          failure = "Error creating worktree: " + platform::error_text(e);
        }
        if (!failure.empty()) co_return Result::error(failure);
        co_return Result(EnterWorktreeResult{
            *handle, true,
            "Worktree created. Use this path explicitly in follow-up tools or shell commands."});
      });
}

}  // namespace tools::enter_worktree

namespace tools::exit_worktree {

json::value ExitWorktreeResult::to_json() const { return internal::jsonx::write_record(*this); }

Task<std::string> effective_repo_root(std::string cwd, std::optional<std::string> repo_root) {
  if (repo_root) co_return *repo_root;
  try {
    if (auto root = co_await internal::git::find_repo_root(cwd)) co_return *root;
  } catch (const std::exception&) {
    tool::rethrow_if_cancelled();
  }
  co_return cwd;
}

tool::Tool<ExitWorktreeResult> create(std::string cwd) {
  json::object props;
  props["path"] = arguments::property("string", "Path to the worktree to remove");
  props["repo_root"] = arguments::property(
      "string", "Optional repository root when the current cwd is not inside the parent repository");
  props["force"] = arguments::property("boolean", "Whether to force removal even with local changes");
  using Result = tool::ToolResult<ExitWorktreeResult>;
  return tool::Tool<ExitWorktreeResult>::create(
      "Remove a previously created git worktree. This cleans up the isolated checkout but does not merge or "
      "move "
      "changes automatically.",
      "exit_worktree", arguments::object_schema(std::move(props), json::array{"path"}),
      [cwd = std::move(cwd)](json::value args) -> Task<Result> {
        auto path = arguments::text(args, "path");
        if (!path) co_return Result::error("Error: 'path' parameter is required");
        auto repo_root = arguments::text(args, "repo_root");
        // Forced only when the model says so with JSON true: removing a worktree with local changes loses
        // them.
        const json::value* f = arguments::member(args, "force");
        bool force = f && f->is_bool() && f->get_bool();
        std::string failure;
        if (auto refused = option_like({{"path", &path}, {"repository root", &repo_root}}))
          failure = *refused;
        if (failure.empty()) {
          try {
            std::string root = co_await effective_repo_root(cwd, repo_root);
            std::string base = internal::worktree::default_worktree_base_dir(root);
            // The path is resolved once; the check and git both see exactly that absolute path.
            std::string resolved = internal::worktree::resolve_worktree_path(cwd, *path);
            if (!internal::worktree::path_is_inside_base_dir(resolved, base) || resolved == base ||
                !co_await trelmont::fsx::stays_within(base, resolved))
              throw platform::Failure("only worktrees inside " + base + " are removed, not " + *path);
            co_await internal::worktree::remove_worktree_path(cwd, resolved, repo_root, force);
          } catch (const std::exception& e) {
            tool::rethrow_if_cancelled();
            failure = platform::error_text(e);
          }
        }
        if (!failure.empty()) co_return Result::error("Error removing worktree: " + failure);
        co_return Result(ExitWorktreeResult{*path, co_await effective_repo_root(cwd, repo_root), true});
      });
}

}  // namespace tools::exit_worktree

namespace tools::list_worktrees {

json::value ListWorktreesResult::to_json() const { return internal::jsonx::write_record(*this); }

tool::Tool<ListWorktreesResult> create(std::string cwd) {
  json::object props;
  props["base_dir"] = arguments::property("string", "Optional explicit worktree base directory");
  using Result = tool::ToolResult<ListWorktreesResult>;
  return tool::Tool<ListWorktreesResult>::create(
      "List Tarnwick-managed git worktrees for the current repository.", "list_worktrees",
      arguments::object_schema(std::move(props), json::array()),
      [cwd = std::move(cwd)](json::value args) -> Task<Result> {
        std::optional<internal::worktree::WorktreeListing> listing;
        std::string failure;
        try {
          listing = co_await internal::worktree::list_worktrees(cwd, arguments::text(args, "base_dir"));
        } catch (const std::exception& e) {
          tool::rethrow_if_cancelled();
          failure = "Error listing worktrees: " + platform::error_text(e);
        }
        if (!listing) co_return Result::error(failure);
        co_return Result(ListWorktreesResult{listing->repo_root, cwd, listing->worktrees});
      });
}

}  // namespace tools::list_worktrees
