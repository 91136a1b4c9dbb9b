#pragma once
// git's configuration as git itself reads it, without running git: which files a git started in a folder
// reads (the system's, the user's, the repository's, a worktree's own, and every file an include names, as
// deep as git follows them, and the includes the environment gives), and what such a file says, parsed by
// git's own syntax (a byte-order mark, quoted values, escapes, a value continued on the next line with a
// backslash, comments, old and new subsection forms, and git's blanks: a space, a tab, a carriage return,
// never a vertical tab or a form feed). The one place that finds git's user files.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/git/git.hpp"

namespace internal::git {

// One setting of a configuration text: its name as `git config --list` spells it (section and key in lower
// case, a subsection as written, joined with dots; a key before any section header alone) and its value
// (none: a key without "=", a boolean true).
struct ConfigEntry {
  std::string name;
  std::optional<std::string> value;
};

// The settings of one configuration text, in order, up to its end or the first line git would refuse (git
// stops reading the file there too).
std::vector<ConfigEntry> parse_config(std::string_view text);

// git's reading of a boolean: "true", "yes", "on", "false", "no", "off" in any case, "" as false, a number as
// its truth. None for anything else (git refuses such a value).
std::optional<bool> config_bool(std::string_view value);

// The user's files git reads, by git's rule: the global configuration files (GIT_CONFIG_GLOBAL alone when
// set, "" naming none; else ~/.gitconfig and $XDG_CONFIG_HOME/git/config, the latter under ~/.config when
// XDG_CONFIG_HOME is unset or empty), with "~" the HOME variable (git consults no password database, so
// without HOME it reads neither); and the folder of git's default user files ($XDG_CONFIG_HOME/git, else
// ~/.config/git; none without either).
struct UserFiles {
  std::vector<std::string> config;
  std::optional<std::string> config_dir;
};
UserFiles user_files();

// Where a git started in `cwd` keeps what it reads of the repository: the repository's top, its own git
// folder (".git", or where a ".git" file points), and the common one (where a linked worktree's "commondir"
// points; else the git folder). None outside a repository.
struct RepositoryPlace {
  std::string top, git_dir, common_dir;
};
std::optional<RepositoryPlace> repository_place(const std::string& dir);

// The configuration files a git started in `cwd` (absent: the process's own) reads, in git's order, each
// with its stamp as it was read; `refused` names the first one the file layer refuses (see
// refused_configuration), after which nothing more is read. Blocks on the file system.
struct ConfigurationRead {
  std::optional<RefusedFile> refused;
  std::vector<std::pair<std::string, RuleFileStamp>> files;
};
ConfigurationRead read_configuration(const std::optional<std::string>& cwd);

// The first file of rules a git started in `cwd` opens that is there but no regular file (a FIFO, a
// device, a socket), where git would block in its open or read what never ends: the work tree's
// .gitignore in `cwd` and each folder above it up to the top and, for a git that reads attributes
// (`attributes`), the .gitattributes there, the repository's info/attributes and the user's default
// attributes file. Said with warn_passed_over once per process; none when each is a regular file, missing,
// or outside a repository.
std::optional<RefusedFile> refused_rule_file(const std::optional<std::string>& cwd, bool attributes = true);

// The repository's index when it is there but no regular file (a FIFO, a device): git would block in its
// open or fail on it. Said with warn_passed_over once per process. None when the index is a regular file,
// missing, or the folder is no repository.
std::optional<RefusedFile> refused_index(const std::optional<std::string>& cwd);

// A name or path from outside (a repository's, git's) as it goes into a one-line message: its control
// characters and line feeds made visible as on every line a terminal is shown, ill-formed UTF-8 as U+FFFD.
std::string shown(std::string_view text);

}  // namespace internal::git
