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
//   the environment's configuration gives (under any name git reads into the same setting: gpg.program
//   for gpg.openpgp.program; the whole list of credential helpers), or else to the harmless one above; what
//   the user's own configuration names (a large-file filter, a signing program) still runs. The
//   repository's own hooks never run, the user's global hooks folder does.
// - A change whose files take a filter it would not run is not started (FilterRefused, naming the filter
//   and the file; nothing is stored): a filter that only the repository's own configuration names and that
//   the configuration marks required (filter.<name>.required, the form an encryption or large-file setup
//   writes), which git would refuse to do without and which is the repository's program; and a filter whose
//   clean or smudge command the user's own configuration gives, with no process, while the repository's
//   configuration names filter.<name>.process: git runs a process over the commands, and no setting given
//   to git can take the repository's key away, so the user's filter could not run and the file would be
//   stored as it is (the refusal names the repository's key and its file). The files are those the change
//   would store (an add's new and changed files under its pathspec, a commit's given paths) or check out (a
//   restore's paths, every file of a worktree added), their attributes asked of `git check-attr` as a
//   query. A file the index holds that git lists as changed only because it read it (written in the second
//   its index was, or its times changed and not its size) is one git cannot tell about without the filter:
//   the refusal says so and what settles it, and a file git keeps untouched is never named. A filter only
//   the repository names and does not mark required is passed over as git passes over a filter it has no
//   command for: the file is stored as it is.
// - Neither kind looks into a submodule, whose own configuration (.git/modules/<name>/config) is not the
//   one listed and whose git would run the programs it names: status and diff are given
//   --ignore-submodules=all (over any the repository's .gitmodules asks), submodules are not recursed into,
//   and an add leaves out every submodule the index holds (git add asks each one's own git otherwise).
//
// The settings go to git as GIT_CONFIG_COUNT entries after any the environment already holds, so a name
// holding "=" or a line feed reaches git exactly.
//
// Once a git child of any kind was ended at its bound in a folder, no git is started there again while the
// files git reads there (configuration files, index, ignore rules) and the environment that finds git and
// its configuration (PATH, HOME, XDG_CONFIG_HOME, the GIT_CONFIG_* variables) are unchanged: every call
// there (a query, a change, the listing of the configuration, the ignore checker's start) raises GitHeld at
// once, without another line, rather than waiting out its own bound. The one memory of the process: the
// search walk asks it too (git_held_in).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/git/git.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "platform/process/process.hpp"

namespace internal::git {

// One setting of `git config --list --show-scope --show-origin --includes -z`: its scope ("system",
// "global", "local", "worktree", "command"), name and value (none: a key without "="), and the file that
// gives it (as git names it, relative to the folder git ran in; empty for the command line). Each as the
// bytes git listed, never decoded: a name handed back to git names what git has (a filter named in bytes
// that are no UTF-8 text among them).
struct ScopedSetting {
  std::string scope, name;
  std::optional<std::string> value;
  std::string origin;
};
std::vector<ScopedSetting> parse_listing(std::string_view listed);

// What the index holds of a file: its mode and the size its stat data records.
struct IndexEntry {
  unsigned mode = 0;
  std::uint64_t size = 0;
  bool operator==(const IndexEntry&) const = default;
};
// The entries `git ls-files -z -s --debug` lists, by path: "<mode> <object> <stage>" TAB "<path>" NUL, then
// five lines of stat data, the last "  size: <n>" TAB "flags: <f>".
std::map<std::string, IndexEntry> parse_debug_listing(std::string_view listed);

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

// As `run`, with git's standard output the bytes git wrote, never decoded: for the listings whose names
// (paths, filters, submodules, the work tree's top) are handed back to git or opened, which a name in bytes
// that are no UTF-8 text would otherwise not name.
platform::Task<trelmont::spawn::CompletedProcess> run_for_names(std::vector<std::string> args,
                                                                RunOptions options = {});

// Starts `git args...` as a query in `cwd` with its three streams as pipes, for a child that lives on (the
// ignore checker): refused configuration (ConfigurationRefused) and a folder held past a bound (GitHeld)
// start nothing. With an index that is no regular file, check-ignore is given --no-index.
platform::Task<std::shared_ptr<platform::process::Child>> start_git_child(
    std::vector<std::string> args, std::optional<std::string> cwd, std::map<std::string, std::string> env);

// A filter a change would not run as the user's configuration gives it, though git would store or check
// out a file through it: one only the repository's own configuration names and requires, or one whose
// command the user's own configuration gives and whose place the repository's filter.<name>.process takes
// (git runs a filter's process over its clean and smudge commands, and no setting given to git can take a
// key away, so the user's command could not run).
struct UnrunFilter {
  std::string name;
  std::optional<std::string> process_file;  // the repository's file naming process; none: the first kind
};

// A change that would store or check out a file through a filter it does not run (UnrunFilter): git is not
// started. Text in one line: "git <command> is refused: '<path>' takes the filter '<name>' ...", or, where
// git cannot tell without the filter whether a file it keeps changed (a file written in the second its index
// was, or a time changed and not the size), "git <command> is refused: git cannot tell whether '<path>'
// changed without its filter '<name>' ..." with what settles it; `top` is the work tree's top.
class FilterRefused : public platform::Failure {
 public:
  FilterRefused(const std::string& command, const UnrunFilter& filter, const std::string& path, bool stores,
                bool doubt, const std::string& top);
};

// The filters a change of that way (storing when `stores`, else checking out) would not run: each named by
// the repository's own configuration (local or worktree scope) and either given no command by any other
// scope for the way it is used (clean, or smudge when `stores` is false; or process) and required as git
// reads filter.<name>.required across every scope, or given that command by another scope and no process,
// while the repository's configuration names a process (`process_file`, as a path the listing gives).
std::map<std::string, UnrunFilter> unrun_filters(const std::vector<ScopedSetting>& settings, bool stores);

// Notes that a git child of `args` in `cwd` was ended at its bound: see the file comment.
void note_git_held(const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                   std::int32_t bound_ms, std::string out, std::string err);

}  // namespace internal::git
