#pragma once
// The one place a git child is started (run, run_checked and the ignore checker's process all come here),
// so every git the product starts gets the same guard for its kind:
//
// - A query (GitKind::Query: ls-files, check-ignore, rev-parse, status, diff, log, show, config, ...) runs
//   no program any configuration or attribute names: the file-system monitor is off, hooks are looked for in
//   /dev/null, the pager is cat (and --no-pager), the editors are `false`, no ask-pass program or credential
//   helper runs, ssh is plain ssh, no signature is checked, diff, log and show get --no-ext-diff and
//   --no-textconv, and every clean, smudge and process filter named anywhere in git's configuration is
//   blanked (and not required), its name read from git's own listing of that configuration; a status or
//   diff does not look into submodules, whose own configuration is not listed.
// - A change a tool asked for (GitKind::Change: a worktree added, the commit turn's status, add and commit, a
//   run workspace's commits) runs none of those that the repository's own configuration (.git/config, its
//   includes, config.worktree) names: each such setting is put back to the value the system's, the user's or
//   the environment's configuration gives, or else to the harmless one above; what the user's own
//   configuration names (a large-file filter, a signing program) still runs. The repository's own hooks
//   never run, the user's global hooks folder does.
//
// The settings go to git as GIT_CONFIG_COUNT entries after any the environment already holds, so a name
// holding "=" or a line feed reaches git exactly.
//
// Once a kind of git child (its command, in one folder) was ended at its bound, that kind is not started
// again in the folder while the files it reads (configuration files, index, ignore rules) are unchanged: the
// call raises trelmont::spawn::TimedOut at once, without another line.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/git/git.hpp"
#include "platform/async.hpp"
#include "platform/process/process.hpp"

namespace internal::git {

// One setting of `git config --list --show-scope --includes -z`: its scope ("system", "global", "local",
// "worktree", "command"), name and value (none: a key without "=").
struct ScopedSetting {
  std::string scope, name;
  std::optional<std::string> value;
};
std::vector<ScopedSetting> parse_listing(std::string_view listed);

// The program every git child runs: "git", found in PATH.
const std::string& git_program();

// The command a git line names: the first argument that is no option nor the value of a "-c" or "-C".
std::string command_of(const std::vector<std::string>& args);

// The guarded command line and the variables added to the child's environment for `args` of `kind`, given
// git's settings (those of the repository and of the user), and the count of GIT_CONFIG_COUNT entries the
// environment already holds.
struct GitLine {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
GitLine guarded_line(GitKind kind, std::vector<std::string> args, const std::vector<ScopedSetting>& settings,
                     std::size_t inherited_count);

// Starts `git args...` as a query in `cwd` with its three streams as pipes, for a child that lives on (the
// ignore checker): refused configuration (ConfigurationRefused) and a kind held past its bound (TimedOut)
// start nothing. With an index that is no regular file, check-ignore is given --no-index.
platform::Task<std::shared_ptr<platform::process::Child>> start_git_child(
    std::vector<std::string> args, std::optional<std::string> cwd, std::map<std::string, std::string> env);

// Notes that a git child of `args` in `cwd` was ended at its bound: see the file comment.
void note_git_held(const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                   std::int32_t bound_ms, std::string out, std::string err);

}  // namespace internal::git
