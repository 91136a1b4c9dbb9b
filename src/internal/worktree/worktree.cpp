/*
 * Plans, creates, lists and removes git worktrees for tasks. Planning only computes a handle with
 * the repository root, path and branch; creating takes that handle and makes the worktree on disk.
 * Listing reads git's own list and keeps the entries under a base directory, so a worktree planned
 * with a custom base directory is found again only when listing is given a base that contains it.
 */
#include "internal/worktree/worktree.hpp"

#include "internal/git/git.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"
#include "trelmont/spawn/spawn.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::worktree {

namespace json = platform::json;
using platform::Task;

namespace {

// The word in `what` completes the error text: "listing" gives "No git repository found for
// worktree listing: " and then the directory.
Task<std::string> repo_root_or_fail(const std::string& cwd, const char* what) {
  auto root = co_await internal::git::find_repo_root(cwd);
  if (!root)
    throw platform::Failure(std::string("No git repository found for worktree ") + what + ": " + cwd);
  co_return *root;
}

}  // namespace

json::value WorktreeHandle::to_json() const {
  json::object o;
  o["repo_root"] = repo_root;
  o["path"] = path;
  o["branch_name"] = branch_name;
  o["task_key"] = task_key;
  return o;
}

// Reduces a task key to lower-case ASCII letters, digits and single hyphens, at most 32
// characters. "Fix: Login!" becomes "fix-login": the colon writes a hyphen, the space after it
// adds none, and the hyphen from the final mark is trimmed. Different keys can share a slug, as
// "fix login" does here.
std::string worktree_slug(const std::string& task_key) {
  std::string out;
  // Starts true so that separators at the front of the key write nothing.
  bool separator = true;
  int written = 0;
  // Lower-casing touches ASCII only: every other character is a separator anyway.
  for (unsigned char c : task_key) {
    char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9');
    if (keep) {
      // The limit counts hyphens and applies before trimming: 31 letters, a space and another
      // letter stop at 32 characters ending in a hyphen, and 31 remain.
      if (written == 32) break;
      out += l;
      ++written;
      separator = false;
    } else if (c >= 0x80 && (c & 0xC0) == 0x80) {
      // A continuation byte belongs to the character whose lead byte was already handled.
      continue;
    } else {
      if (separator || written == 32) continue;
      out += '-';
      ++written;
      separator = true;
    }
  }
  std::size_t a = out.find_first_not_of('-');
  // An empty key, or one without an ASCII letter or digit, still needs a usable directory name.
  if (a == std::string::npos) return "task";
  std::size_t b = out.find_last_not_of('-');
  return out.substr(a, b - a + 1);
}

std::string default_worktree_base_dir(const std::string& repo_root) {
  std::string parent = trelmont::pathx::dirname(repo_root);
  std::string name(trelmont::pathx::basename(repo_root));
  return trelmont::pathx::join(trelmont::ostrane::product_tmp_dir(parent, "tarnwick"), "worktrees/" + name);
}

// The base directory itself counts as inside. The slash test keeps siblings out: base /a/b accepts
// /a/b/c but not /a/bc. The root needs its own case because it already ends in the slash that test
// looks for.
bool path_is_inside_base_dir(const std::string& path, const std::string& base_dir) {
  std::string p = trelmont::pathx::normalize(path), b = trelmont::pathx::normalize(base_dir);
  return p == b || (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/') ||
         (b == "/" && !p.empty() && p[0] == '/');
}

Task<WorktreeHandle> plan_worktree(std::string cwd, std::string task_key, std::optional<std::string> base_dir,
                                   std::optional<std::string> branch_name) {
  std::string root = co_await repo_root_or_fail(cwd, "planning");
  std::string slug = worktree_slug(task_key);
  // A given branch name is used as it stands, while the directory is named by the slug either way.
  std::string branch = branch_name ? *branch_name : "tarnwick/" + slug;
  std::string base = base_dir ? *base_dir : default_worktree_base_dir(root);
  co_return WorktreeHandle{root, trelmont::pathx::join(base, slug), branch, task_key};
}

Task<WorktreeHandle> create_worktree(WorktreeHandle handle, std::optional<std::string> commit,
                                     bool force_new_branch) {
  // Only the parent directory is made here; git creates the worktree directory itself.
  co_await trelmont::fsx::make_home_aware_directory(trelmont::pathx::dirname(handle.path));
  co_await internal::git::add_worktree(handle.path, handle.branch_name, force_new_branch, commit,
                                       handle.repo_root);
  co_return handle;
}

// Reads blocks separated by blank lines, collecting one worktree until a blank line or the end of
// the output stores it. The original task key is not in git's output, so task_key becomes the
// directory name: a worktree planned for "Fix: Login!" comes back with "fix-login". With a
// detached head there is no branch line and branch_name stays empty.
std::vector<WorktreeHandle> parse_worktree_list_output(const std::string& repo_root,
                                                       const std::string& base_dir,
                                                       const std::string& output) {
  std::vector<WorktreeHandle> out;
  std::optional<std::string> path;
  std::string branch, key;
  auto flush = [&] {
    // A block without a path adds nothing, so repeated blank lines do no harm; worktrees outside
    // the base directory, often the main checkout, are left out.
    if (path && path_is_inside_base_dir(*path, base_dir)) out.push_back({repo_root, *path, branch, key});
  };
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t nl = output.find('\n', start);
    std::string line = output.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!line.empty() && platform::utf::is_blank_char(line.back())) line.pop_back();
    if (platform::utf::trimmed(line).empty()) {
      flush();
      path.reset();
      branch.clear();
      key.clear();
    } else if (line.rfind("worktree ", 0) == 0) {
      path = platform::utf::trimmed(std::string_view(line).substr(9));
      branch.clear();
      key = std::string(trelmont::pathx::basename(*path));
    } else if (line.rfind("branch refs/heads/", 0) == 0) {
      branch = platform::utf::trimmed(std::string_view(line).substr(18));
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Stores a last block that no blank line closed; after a blank line the path is already reset,
  // so nothing is added twice.
  flush();
  return out;
}

Task<WorktreeListing> list_worktrees(std::string cwd, std::optional<std::string> base_dir) {
  std::string root = co_await repo_root_or_fail(cwd, "listing");
  std::string base = base_dir ? *base_dir : default_worktree_base_dir(root);
  auto done = co_await internal::git::run({"worktree", "list", "--porcelain"}, {.cwd = root});
  if (done.status != 0)
    throw platform::Failure("Failed to list git worktrees for " + root + ": " +
                            trelmont::spawn::Failed(done).text());
  co_return WorktreeListing{root, base, parse_worktree_list_output(root, base, done.stdout)};
}

std::string resolve_worktree_path(const std::string& cwd, const std::string& path) {
  return trelmont::pathx::is_absolute(path) ? trelmont::pathx::normalize(path)
                                            : trelmont::pathx::join(cwd, path);
}

Task<void> remove_worktree_path(std::string cwd, std::string path, std::optional<std::string> repo_root,
                                bool force) {
  // git runs in the repository root and would read a relative path from there, not from `cwd`.
  std::string resolved = resolve_worktree_path(cwd, path);
  // With a given root no lookup is made, so `cwd` then serves only to resolve a relative path.
  std::string root = repo_root ? *repo_root : co_await repo_root_or_fail(cwd, "removal");
  co_await internal::git::remove_worktree(std::move(resolved), force, root);
}

}  // namespace internal::worktree
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
