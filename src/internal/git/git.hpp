#pragma once
// Running git for the rest of the program: finding the repository around a path, asking which paths git
// ignores, adding and removing linked worktrees, and a general runner for the other git commands that
// worktrees, job run workspaces and patch receipts need.
//
// How git runs. Every operation starts the `git` program found in PATH through the one starter
// (starter.hpp), which guards it by its kind so that it runs no program a repository names, as a child
// process of trelmont::spawn: in its own process group, without the inherited GIT_DIR, GIT_WORK_TREE,
// GIT_INDEX_FILE and GIT_OBJECT_DIRECTORY (so an outer git's choice of repository never leaks in) and with
// GIT_TERMINAL_PROMPT=0 (git never waits for a password on a terminal). It runs in the given working
// directory, or in the process's own when none is given, with an empty standard input unless the caller
// gives one (git never reads from our terminal), and the call waits for it to end, within its time bound
// (see `run`). Output is captured as UTF-8 with invalid bytes replaced by U+FFFD.
//
// Errors. A non-zero exit status raises trelmont::spawn::Failed carrying the whole completed process; its
// text is "Process "git" "arg"... failed with status N." followed by the non-blank standard output and
// standard error. A failure to start git (not installed, a working directory that does not exist) is the
// platform::OsError of the start. Nothing is retried and nothing is kept between calls.
//
// Outside values. Paths, branch names and commits that reach git as arguments may come from a model or a
// user; one that begins with "-" would be read by git as an option, so the operations refuse it with
// RefusedArgument before git runs. Callers that build other git command lines from outside values use
// `refuse_option_like` for each of them (or pass paths after a "--" where the command takes one).

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/spawn/spawn.hpp"

namespace internal::git {

// An outside value that git would read as an option. Text: "Failure(git " + what + " must not begin with
// \"-\": " + value + ")".
class RefusedArgument : public platform::Failure {
 public:
  RefusedArgument(std::string_view what, std::string_view value);
};

// Raises RefusedArgument when `value` begins with "-"; `what` names the value in the message ("branch name",
// "path", "commit").
void refuse_option_like(std::string_view what, std::string_view value);

// ---- general runner ----

// How long one git query may run (rev-parse, config, status, ls-files, log, add, commit, or one batch of
// answers of check-ignore) before it is ended: far more than such a query takes on a loaded machine, so only
// a git held for good (a file it opened that never ends) reaches it.
inline constexpr std::int32_t kGitQueryMs = 30'000;
// The same for git work over a whole tree (add, commit, checkout, restore, clone, worktree), which a large
// project makes long.
inline constexpr std::int32_t kGitTreeWorkMs = 600'000;

// The bound of every file git reads that the product checks before git runs: its configuration files, the
// ignore rules of a walk (.gitignore, info/exclude) and the excludes file. A larger one is refused.
inline constexpr std::uint64_t kGitFileBytes = std::uint64_t{1} << 20;  // 1 MiB, as kIgnoreFileBytes

// git would read a configuration file the file layer refuses (a FIFO, a device, a file past its bound): git
// is not started. The refusal was said once in the passed-over line. Text: "git is not started: '<path>' is
// not a regular file" (or "... is larger than N bytes").
class ConfigurationRefused : public platform::Failure {
 public:
  ConfigurationRefused(const std::string& path, const std::string& why);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The configuration file that a git started in `cwd` (absent: the process's own) would read and that the file
// layer refuses, read as read_record_file reads it and parsed as git parses it (config_files.hpp): the
// repository's HEAD and (common) config within kGitFileBytes, its config.worktree under
// extensions.worktreeConfig, the user's files (user_files), the system's file unless GIT_CONFIG_NOSYSTEM is
// true as git reads a boolean, and every path an [include] or [includeIf] section of one of them or a
// setting of GIT_CONFIG_COUNT or GIT_CONFIG_PARAMETERS names, as deep as git follows them. The
// first one refused is said with warn_passed_over (once per process) and returned with the line's words
// ("'<path>' is not a regular file"); none when git may start. A missing or unreadable file is no refusal
// (git passes the one over and says the other itself). Blocks on the file system: run it off the event loop.
struct RefusedFile {
  std::string path, why;
};
std::optional<RefusedFile> refused_configuration(const std::optional<std::string>& cwd);

// Every git child the product starts goes through `run` (or IgnoreChecker): it is not started when
// refused_configuration names a file (ConfigurationRefused), and it is bounded in time by `timeout` or else
// kGitTreeWorkMs for work over a whole tree and kGitQueryMs for any other command; past the bound it gets the
// spawn layer's bounded stop, one line on standard error names it
// ("warning: git <command> in '<cwd>' did not end within N s; it was ended") and trelmont::spawn::TimedOut is
// raised, which callers take as any failure to run git. After that no git of any kind starts in that folder
// while git's files there are unchanged: the call raises GitHeld at once (see starter.hpp).
// A git child asks (Query) or changes the repository because a tool call asked (Change): what programs its
// configuration may start is decided by its kind (see starter.hpp). A change that would store or check out a
// file without the required filter only the repository names raises FilterRefused before git starts.
enum class GitKind { Query, Change };
struct RunOptions {
  std::optional<std::string> cwd = std::nullopt;       // working directory; absent: the process's own
  std::optional<std::string> stdin = std::nullopt;     // text fed to git; absent: empty (never our terminal)
  std::optional<std::int32_t> timeout = std::nullopt;  // ms; absent: as the command's kind (see above)
  std::map<std::string, std::string> env = {};         // extra variables, replacing inherited ones
  GitKind kind = GitKind::Query;
};

// The line that names a git child ended past its bound, said on standard error once per line and process.
void say_git_ended(const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                   std::int32_t bound_ms);

// Whether a git child was ended at its bound in `cwd` (absent: the process's own) and git's files and
// environment there are unchanged since, so that no git starts there. Blocks on the file system.
bool git_held_in(const std::optional<std::string>& cwd);

// A git child ended at its bound: the time-out, its output with it, said in one line. Text: "git <command> in
// '<folder>' did not answer within N s and was ended".
class GitEnded : public trelmont::spawn::TimedOut {
 public:
  GitEnded(const std::string& command, const std::string& folder, std::int32_t bound_ms, std::string out,
           std::string err);
  std::string text() const override { return message_; }

 private:
  std::string message_;
};

// A git child not started in its folder because one there was ended at its bound: a time-out of the bound
// of that one (its output with it), so that callers take it as they take the first. Text: "git <command> is
// not started in '<folder>': git <command> there did not answer within N s and was ended, and git's files
// there are unchanged since".
class GitHeld : public trelmont::spawn::TimedOut {
 public:
  GitHeld(const std::string& command, const std::string& folder, const std::string& held_command,
          std::int32_t bound_ms, std::string out, std::string err);
  std::string text() const override { return message_; }

 private:
  std::string message_;
};

// Runs `git args...` to its end and returns the completed process whatever its status.
platform::Task<trelmont::spawn::CompletedProcess> run(std::vector<std::string> args, RunOptions options = {});
// Runs `git args...` and raises trelmont::spawn::Failed unless its status is 0.
platform::Task<trelmont::spawn::CompletedProcess> run_checked(std::vector<std::string> args,
                                                              RunOptions options = {});

// ---- the excludes file ----

// What git's configuration for `cwd` says of the ignore rules outside the tree: the excludes file
// (core.excludesFile, "~" put as git puts it, a relative one taken from the work tree's top; else git's
// default under XDG_CONFIG_HOME or HOME; none when there is none) and core.ignoreCase as written. The one
// place that finds the excludes file: the walk's own rules and the ignore checker's copy for git both take it
// from here, and both read it within kGitFileBytes.
struct ExcludesSetting {
  std::optional<std::string> file;
  std::optional<std::string> ignore_case;
};
// None when git's configuration cannot be read (git refused or failed, a value git would refuse).
platform::Task<std::optional<ExcludesSetting>> excludes_setting(std::optional<std::string> cwd);

// ---- repository root ----

// The top directory of the repository that contains `start_path`: the nearest directory, from the path (or
// the directory of a regular file) upwards, that holds an entry named ".git" of any kind (a directory, or
// the file of a linked worktree or submodule). The path is resolved first (symbolic links followed), so the
// result is canonical and absolute. None when the path cannot be resolved (it does not exist) or no
// directory up to "/" holds ".git". Raises only the failure of testing whether the path is a regular file.
// Reads no git file and runs no git.
platform::Task<std::optional<std::string>> find_repo_root(std::string start_path);

// ---- ignored paths ----
//
// git decides with the repository's .gitignore files, .git/info/exclude and core.excludesFile, as
// `git check-ignore` does: a path inside an ignored directory is ignored, a path that a negated ("!")
// pattern re-includes is not. Paths are passed to git on its standard input separated by NUL bytes and read
// back the same way, so names with spaces, quotes, line feeds or non-ASCII bytes are neither quoted nor
// mangled, a name that begins with "-" is never an option, and a name that begins with ":" is not read as
// pathspec magic (it is sent as "./" + name). Relative paths are taken relative to the working directory.
// git's exit status decides: 0 some path ignored, 1 none ignored (an answer, not an error); any other status,
// for example 128 outside a repository or for a path outside the repository, raises trelmont::spawn::Failed.
// A path holding a NUL byte raises platform::Failure; the empty path is never ignored (git is not asked).

// The given paths that git ignores, in the given order, each exactly as passed. One git process.
platform::Task<std::vector<std::string>> check_ignore(std::vector<std::string> paths,
                                                      std::optional<std::string> cwd = std::nullopt);
// Whether git ignores `path`. One git process; a walk that checks many entries uses IgnoreChecker instead.
platform::Task<bool> is_ignored(std::string path, std::optional<std::string> cwd = std::nullopt);
// The files git tracks at and below `cwd` (`git ls-files -z`), each joined to `cwd` and normalised. git never
// reports a tracked file as ignored, so a walk asks the ignore check only for the other entries. Empty when
// git cannot list them (no git, not a repository): every entry is then asked, as without the list.
platform::Task<std::unordered_set<std::string>> tracked_files(std::string cwd);

// tracked_files remembered per `cwd` while the repository's index file is unchanged (same file, size and
// change times): the searches of one agent list the tracked files once, not once each. A caller must not
// change the set.
platform::Task<std::shared_ptr<const std::unordered_set<std::string>>> tracked_files_cached(std::string cwd);

// How a file that holds ignore rules was when it was looked at: absent, or its identity, size and change
// times. Two looks at an unchanged file give equal stamps.
struct RuleFileStamp {
  bool exists = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const RuleFileStamp&) const = default;
};
RuleFileStamp rule_file_stamp(const std::string& path);

// The files outside a walk's own tree whose rules decide what git ignores below `dir`: the .gitignore of
// `dir` and of each directory above it up to the repository's top, the repository's info/exclude and config,
// and the user's global git configuration and ignore file. Each with its stamp now. Looked up on the file
// system only (no git runs); empty outside a repository.
std::vector<std::pair<std::string, RuleFileStamp>> repository_rule_files(const std::string& dir);

// Takes one whole answer record of `git check-ignore --stdin -z --verbose --non-matching` off `buffer` at
// `offset` (moved past it): whether it says ignored, and its path. False when the buffer does not hold a
// whole record yet.
bool take_ignore_record(std::string& buffer, std::size_t& offset, bool& ignored, std::string& path);

// The ignore checks of one walk through a single `git check-ignore --stdin -z --verbose --non-matching`
// process: the walker lists a directory, asks for all its entries at once, and enters only the directories
// that are not ignored. Every answer equals what `is_ignored` gives for that path. The process starts with
// the first `check` and lives until `close` or the checker's destruction (which stops it). When git fails
// (an exit status other than 0 or 1, a path outside the repository), that `check` raises
// trelmont::spawn::Failed and the process is discarded; the next `check` starts a new one. A `check` that is
// cancelled also discards the process. One `check` at a time per checker. A git that answers nothing for
// kGitQueryMs is held (a FIFO it opened): it is ended and named in one line (say_git_ended), its paths get
// no answer (trelmont::spawn::TimedOut), and no checker starts git in that folder again while the starter
// holds it (git_held_in): a checker that meets a hold of another kind of git child there gives its paths no
// answer (GitHeld) and starts none. A git whose configuration files are refused is not started
// (ConfigurationRefused).
class IgnoreChecker {
 public:
  explicit IgnoreChecker(std::optional<std::string> cwd = std::nullopt);
  ~IgnoreChecker();
  IgnoreChecker(const IgnoreChecker&) = delete;
  IgnoreChecker& operator=(const IgnoreChecker&) = delete;

  // One answer per path, in the order given; true for an ignored path. Raises as described above.
  platform::Task<std::vector<bool>> check(std::vector<std::string> paths);
  // The walk's form: one answer per path, none for a path git failed on, never raising for git's failures
  // (the walker treats such a path as not ignored and reports that the ignore rules were not all applied).
  // When git ends on one path, the answers before it stand and the paths after it go to a new process; when
  // a new process fails on its first path (outside a repository, for example), the rest of the batch gets
  // no answer. A path holding a NUL byte gets no answer. `last_failure` keeps the latest failure of git.
  platform::Task<std::vector<std::optional<bool>>> check_each(std::vector<std::string> paths);
  std::exception_ptr last_failure() const { return last_failure_; }
  platform::Task<bool> is_ignored(std::string path);
  // The files whose rules decide the answers (.gitignore files, info/exclude, the global ignore file), as
  // they are now. A running git reads such a file when it first needs it and keeps what it read: when one of
  // them differs from how an earlier call saw it while the same process ran, the process is replaced, so the
  // answers follow the files as they are now.
  void note_rule_files(const std::vector<std::pair<std::string, RuleFileStamp>>& files);
  // Ends git's input and waits for it to exit. Checking afterwards starts a new process.
  platform::Task<void> close();
  // How many git processes this checker has started (one for a walk without failures).
  std::size_t processes_started() const { return started_; }

  struct Session;

 private:
  struct Asked {
    std::size_t answered = 0;    // how many of the asked paths got their answer, in order
    bool fresh = false;          // the batch started a new process
    std::exception_ptr failure;  // how git ended, when it ended before answering all
  };
  platform::Task<void> start();
  // Sends paths[asked...] to git (starting it when needed) and fills their answers.
  platform::Task<Asked> ask(const std::vector<std::string>& paths, std::vector<std::size_t> asked,
                            std::vector<std::optional<bool>>& answers);

  // Drops the running process (it finishes in the background); the next check starts a new one.
  void discard_session();

  std::optional<std::string> cwd_;
  std::unique_ptr<Session> session_;
  std::size_t started_ = 0;
  std::exception_ptr last_failure_;
  // A git of this checker was ended past kGitQueryMs: none starts again until a rule file changes.
  std::exception_ptr held_;
  // The rule files as the running process may have read them; forgotten when a new process starts.
  std::unordered_map<std::string, RuleFileStamp> rule_files_;
};

// The ignore checker of every walk whose git runs in one working directory, kept for the program's life so
// that the searches of an agent share one `git check-ignore` process rather than starting one each. A walk
// holds `lock` while it asks (one walk at a time per checker) and tells the checker the rule files it saw.
// The last eight working directories keep theirs.
struct SharedIgnoreChecker {
  explicit SharedIgnoreChecker(std::string dir) : cwd(std::move(dir)), checker(cwd) {}
  std::string cwd;
  IgnoreChecker checker;
  platform::Semaphore lock{1};
};
std::shared_ptr<SharedIgnoreChecker> shared_ignore_checker(const std::string& cwd);

// ---- worktrees ----

// `git worktree add [-b|-B branch] path [commitish]`: "-B" when `force_new_branch`, else "-b", and neither
// without a branch. The path, branch and commit-ish are refused (RefusedArgument) when they begin with "-".
platform::Task<void> add_worktree(std::string worktree_path, std::optional<std::string> branch,
                                  bool force_new_branch, std::optional<std::string> commitish,
                                  std::optional<std::string> cwd = std::nullopt);
// `git worktree remove path [--force]`. The path is refused when it begins with "-".
platform::Task<void> remove_worktree(std::string worktree_path, bool force,
                                     std::optional<std::string> cwd = std::nullopt);

}  // namespace internal::git
