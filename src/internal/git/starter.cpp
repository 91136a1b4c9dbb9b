#include "internal/git/starter.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "internal/git/config_files.hpp"
#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/private_folder.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/pathx/pathx.hpp"
#include "trelmont/spawn/child.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::git {

using platform::Task;
using trelmont::spawn::CompletedProcess;

const std::string& git_program() {
  static const std::string program = "git";
  return program;
}

std::string command_of(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "-C") {
      ++i;
      continue;
    }
    if (!args[i].starts_with("-")) return args[i];
  }
  return args.empty() ? std::string() : args.front();
}

std::vector<ScopedSetting> parse_listing(std::string_view listed) {
  // Each setting is "scope" NUL "origin" NUL "name" LF "value" NUL, or without LF and value for a key
  // without "="; the origin is "file:<path>" for a file.
  std::vector<ScopedSetting> out;
  std::size_t at = 0;
  auto field = [&](std::string_view& into) {
    const std::size_t end = listed.find('\0', at);
    if (end == std::string_view::npos) return false;
    into = listed.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string_view scope, origin, rest;
  while (field(scope) && field(origin) && field(rest)) {
    ScopedSetting setting{std::string(scope), std::string(rest), std::nullopt,
                          origin.starts_with("file:") ? std::string(origin.substr(5)) : std::string()};
    if (const std::size_t nl = rest.find('\n'); nl != std::string_view::npos) {
      setting.name = std::string(rest.substr(0, nl));
      setting.value = std::string(rest.substr(nl + 1));
    }
    out.push_back(std::move(setting));
  }
  return out;
}

std::map<std::string, IndexEntry> parse_debug_listing(std::string_view listed) {
  std::map<std::string, IndexEntry> out;
  for (std::size_t at = 0; at < listed.size();) {
    const std::size_t nul = listed.find('\0', at);
    if (nul == std::string_view::npos) break;
    const std::string_view record = listed.substr(at, nul - at);
    std::size_t end = nul + 1;
    for (int line = 0; line < 5 && end <= listed.size(); ++line) {
      const std::size_t nl = listed.find('\n', end);
      end = nl == std::string_view::npos ? listed.size() : nl + 1;
    }
    const std::string_view stats = listed.substr(nul + 1, end - nul - 1);
    at = end;
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    IndexEntry entry;
    entry.mode = static_cast<unsigned>(
        std::strtoul(std::string(record.substr(0, record.find(' '))).c_str(), nullptr, 8));
    if (const std::size_t size = stats.find("size: "); size != std::string_view::npos)
      entry.size = std::strtoull(std::string(stats.substr(size + 6, 20)).c_str(), nullptr, 10);
    out.insert_or_assign(std::string(record.substr(tab + 1)), entry);
  }
  return out;
}

namespace {

// The programs a configuration names, each with the value that runs nothing (or the plain default).
struct ProgramKey {
  std::string_view name, harmless;
};
constexpr ProgramKey kProgramKeys[] = {
    {"core.fsmonitor", "false"},
    {"core.hookspath", "/dev/null"},
    {"core.pager", "cat"},
    {"core.editor", "false"},
    {"sequence.editor", "false"},
    {"core.askpass", ""},
    {"core.sshcommand", "ssh"},
    {"log.showsignature", "false"},
    {"commit.gpgsign", "false"},
    {"tag.gpgsign", "false"},
    {"gpg.program", "gpg"},
    {"gpg.openpgp.program", "gpg"},
    {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"},
    {"gpg.ssh.defaultkeycommand", ""},
    {"credential.helper", ""},
};

// Keys of a named section that name a program: filter.<name>.clean and the like.
struct NamedKey {
  std::string_view section, key, harmless;
};
constexpr NamedKey kNamedKeys[] = {
    {"filter", "clean", ""},         {"filter", "smudge", ""},     {"filter", "process", ""},
    {"filter", "required", "false"}, {"credential", "helper", ""},
};

bool repository_scope(const std::string& scope) { return scope == "local" || scope == "worktree"; }

// The names of `settings` of the form <section>.<name>.<key> for a program-naming key, and the plain keys.
std::vector<std::string> program_names(const std::vector<ScopedSetting>& settings) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string name) {
    if (seen.insert(name).second) out.push_back(std::move(name));
  };
  for (const ProgramKey& key : kProgramKeys) add(std::string(key.name));
  for (const ScopedSetting& s : settings) {
    const std::size_t first = s.name.find('.'), last = s.name.rfind('.');
    if (first == std::string::npos || first == last) continue;
    const std::string_view section = std::string_view(s.name).substr(0, first);
    const std::string_view key = std::string_view(s.name).substr(last + 1);
    for (const NamedKey& named : kNamedKeys) {
      if (section != named.section) continue;
      // A filter with any setting gets all its program keys blanked; another section's key only itself.
      const std::string middle = s.name.substr(0, last + 1);
      if (section == "filter") {
        for (const NamedKey& f : kNamedKeys)
          if (f.section == "filter") add(middle + std::string(f.key));
      } else if (key == named.key) {
        add(s.name);
      }
    }
  }
  return out;
}

std::string_view harmless_of(const std::string& name) {
  for (const ProgramKey& key : kProgramKeys)
    if (name == key.name) return key.harmless;
  const std::string_view key = std::string_view(name).substr(name.rfind('.') + 1);
  for (const NamedKey& named : kNamedKeys)
    if (name.starts_with(std::string(named.section) + ".") && key == named.key) return named.harmless;
  return "";
}

// Credential helpers: every credential.helper and credential.<url>.helper git reads for a URL joins one
// list in the order read, an empty value clearing what came before.
bool is_helper(const std::string& name) {
  return name.starts_with("credential.") && name.ends_with(".helper");
}

// The keys git reads into one setting, the last read winning: gpg.program is the old name of
// gpg.openpgp.program.
bool same_setting(const std::string& a, const std::string& b) {
  auto openpgp = [](const std::string& n) { return n == "gpg.program" || n == "gpg.openpgp.program"; };
  return a == b || (openpgp(a) && openpgp(b));
}

// The settings for `name` that a child of `kind` gets on top of git's own reading, each a name and its
// value; none: left as git reads.
std::optional<std::vector<std::pair<std::string, std::string>>> override_of(
    GitKind kind, const std::string& name, const std::vector<ScopedSetting>& settings) {
  const std::string harmless(harmless_of(name));
  if (kind == GitKind::Query) return std::vector<std::pair<std::string, std::string>>{{name, harmless}};
  // A change: only what the repository's own files name is put back, to what the user's own files give the
  // setting under any of its names.
  const bool helper = is_helper(name);
  std::vector<const ScopedSetting*> mine;
  bool from_repository = false;
  for (const ScopedSetting& s : settings) {
    if (helper ? !is_helper(s.name) : !same_setting(s.name, name)) continue;
    if (repository_scope(s.scope))
      from_repository = true;
    else
      mine.push_back(&s);
  }
  // The repository's own hooks folder (.git/hooks) is the repository's too: only the user's runs.
  if (name == "core.hookspath" && mine.empty())
    return std::vector<std::pair<std::string, std::string>>{{name, harmless}};
  if (!from_repository) return std::nullopt;
  if (helper) {
    // Once, for all of them: an empty value clears the list, the user's own helpers (of every URL) follow in
    // their order, each under its own name.
    if (name != "credential.helper") return std::vector<std::pair<std::string, std::string>>{};
    std::vector<std::pair<std::string, std::string>> values{{name, ""}};
    for (const ScopedSetting* s : mine) values.emplace_back(s->name, s->value.value_or(""));
    return values;
  }
  // A value-less key is a boolean true.
  if (!mine.empty())
    return std::vector<std::pair<std::string, std::string>>{{name, mine.back()->value.value_or("true")}};
  return std::vector<std::pair<std::string, std::string>>{{name, harmless}};
}

constexpr std::pair<std::string_view, std::string_view> kNoSubmodules[] = {
    {"diff.ignoreSubmodules", "all"},
    {"status.submoduleSummary", "false"},
    {"submodule.recurse", "false"},
    {"fetch.recurseSubmodules", "false"},
};

bool is_diff_command(const std::string& command) {
  return command == "diff" || command == "log" || command == "show";
}

}  // namespace

GitLine guarded_line(GitKind kind, std::vector<std::string> args, const std::vector<ScopedSetting>& settings,
                     std::size_t inherited_count) {
  GitLine line;
  const std::string command = command_of(args);
  line.args.push_back("--no-pager");
  bool after_command = false;
  for (std::string& arg : args) {
    const bool is_command = !after_command && arg == command;
    line.args.push_back(std::move(arg));
    if (is_command) {
      after_command = true;
      // External diff programs and text conversions are named by attributes and configuration alike.
      if (is_diff_command(command)) {
        line.args.push_back("--no-ext-diff");
        line.args.push_back("--no-textconv");
      }
      // Given on the line, over the ignore setting a repository's .gitmodules or configuration gives a
      // submodule, which the settings below do not override.
      if (command == "status" || command == "diff") line.args.push_back("--ignore-submodules=all");
    }
  }
  std::size_t n = inherited_count;
  for (const std::string& name : program_names(settings)) {
    std::optional<std::vector<std::pair<std::string, std::string>>> values =
        override_of(kind, name, settings);
    if (!values) continue;
    for (const auto& [key, value] : *values) {
      line.env["GIT_CONFIG_KEY_" + std::to_string(n)] = key;
      line.env["GIT_CONFIG_VALUE_" + std::to_string(n)] = value;
      ++n;
    }
  }
  // A submodule's own configuration (.git/modules/<name>/config) can name programs too (a filter, a
  // file-system monitor), which a git looking into the submodule would start the submodule's git with:
  // neither a query nor a change looks into submodules or recurses into them.
  for (const auto& [name, value] : kNoSubmodules) {
    line.env["GIT_CONFIG_KEY_" + std::to_string(n)] = std::string(name);
    line.env["GIT_CONFIG_VALUE_" + std::to_string(n)] = std::string(value);
    ++n;
  }
  line.env["GIT_CONFIG_COUNT"] = std::to_string(n);
  line.env["GIT_PAGER"] = "cat";
  line.env["GIT_TERMINAL_PROMPT"] = "0";
  const std::string editor = kind == GitKind::Query ? "false" : "true";
  line.env["GIT_EDITOR"] = editor;
  line.env["GIT_SEQUENCE_EDITOR"] = editor;
  if (kind == GitKind::Query) {
    line.env["GIT_ASKPASS"] = "";
    line.env["SSH_ASKPASS"] = "";
  }
  return line;
}

namespace {

// The bound of a command given none: work over the whole tree gets kGitTreeWorkMs, a query kGitQueryMs.
std::int32_t default_bound(const std::vector<std::string>& args) {
  static const std::set<std::string> tree_work{"add", "checkout", "clone", "commit", "restore", "worktree"};
  return tree_work.contains(command_of(args)) ? kGitTreeWorkMs : kGitQueryMs;
}

// Commands that read the repository's index (check-ignore is given --no-index instead).
bool reads_index(const std::string& command) {
  static const std::set<std::string> readers{"add",   "checkout", "commit", "diff",  "ls-files", "mv",
                                             "reset", "restore",  "rm",     "stash", "status"};
  return readers.contains(command);
}

// Commands whose work reads no file through attributes: no filter can run in them, so git's configuration
// need not be listed for its filter names.
bool runs_no_filter(const std::string& command) {
  return command == "config" || command == "rev-parse" || command == "check-ignore";
}

std::size_t inherited_count() {
  const char* count = std::getenv("GIT_CONFIG_COUNT");
  if (count == nullptr) return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(count, &end, 10);
  return *end == '\0' ? n : 0;
}

using Reads = std::vector<std::pair<std::string, RuleFileStamp>>;

// What a git in `cwd` reads: its configuration files, the index and the ignore rules.
Reads reads_of(const std::optional<std::string>& cwd, const ConfigurationRead& configuration) {
  Reads reads = configuration.files;
  const std::string dir = cwd.value_or(trelmont::os::cwd());
  if (std::optional<RepositoryPlace> place = repository_place(dir))
    reads.emplace_back(place->git_dir + "/index", rule_file_stamp(place->git_dir + "/index"));
  for (auto& file : repository_rule_files(dir)) reads.push_back(std::move(file));
  return reads;
}

struct Held {
  std::string command;  // the command of the git that was ended
  Reads reads;
  std::int32_t bound = 0;
  std::string out, err;
};

std::mutex& held_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::map<std::string, Held>& held_places() {
  static auto* held = new std::map<std::string, Held>();
  return *held;
}

// What tells the places of the held memory apart: the folder a git runs in and the environment that finds
// git and its configuration (another PATH may find another git, another HOME or GIT_CONFIG_* other files).
// The folder is taken resolved, so that two spellings of one folder (a link, a relative path) are one place.
std::string held_key(const std::optional<std::string>& cwd) {
  std::string key = cwd.value_or(trelmont::os::cwd());
  if (std::unique_ptr<char, decltype(&std::free)> real(::realpath(key.c_str(), nullptr), &std::free); real)
    key = real.get();
  auto add = [&](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    key += '\0';
    key += name;
    key += value ? "=" + std::string(value) : std::string(" unset");
  };
  for (const char* name : {"PATH", "HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL",
                           "GIT_CONFIG_SYSTEM", "GIT_CONFIG_PARAMETERS", "GIT_CEILING_DIRECTORIES",
                           "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_CONFIG_COUNT"})
    add(name);
  // The entries git reads, up to the first missing one (git refuses to start past it).
  const std::size_t count = inherited_count();
  for (std::size_t i = 0; i < count && std::getenv(("GIT_CONFIG_KEY_" + std::to_string(i)).c_str()); ++i) {
    add("GIT_CONFIG_KEY_" + std::to_string(i));
    add("GIT_CONFIG_VALUE_" + std::to_string(i));
  }
  return key;
}

// The place's hold when git's files there are unchanged since; forgets it otherwise.
std::optional<Held> held_at(const std::optional<std::string>& cwd, const Reads& reads) {
  std::lock_guard lock(held_mutex());
  auto it = held_places().find(held_key(cwd));
  if (it == held_places().end()) return std::nullopt;
  if (it->second.reads != reads) {
    held_places().erase(it);
    return std::nullopt;
  }
  return it->second;
}

// Raises GitHeld when a git child in the place was ended at its bound and what git reads there is unchanged.
void refuse_held(const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                 const Reads& reads) {
  if (std::optional<Held> held = held_at(cwd, reads))
    throw GitHeld(command_of(args), cwd.value_or(trelmont::os::cwd()), held->command, held->bound,
                  std::move(held->out), std::move(held->err));
}

struct Prepared {
  ConfigurationRead configuration;
  Reads reads;
};

// The checks before a git starts: its configuration files, its index, and whether its kind is held.
Task<Prepared> prepare(const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                       bool index_optional) {
  co_return co_await platform::run_blocking([&] {
    Prepared p;
    p.configuration = read_configuration(cwd);
    if (p.configuration.refused)
      throw ConfigurationRefused(p.configuration.refused->path, p.configuration.refused->why);
    if (!index_optional && reads_index(command_of(args)))
      if (std::optional<RefusedFile> index = refused_index(cwd))
        throw ConfigurationRefused(index->path, index->why);
    // config, rev-parse and check-ignore read no attributes: a FIFO among those files holds none of them.
    if (std::optional<RefusedFile> rules = refused_rule_file(cwd, !runs_no_filter(command_of(args))))
      throw ConfigurationRefused(rules->path, rules->why);
    p.reads = reads_of(cwd, p.configuration);
    refuse_held(args, cwd, p.reads);
    return p;
  });
}

// Runs an already guarded line: the bound, the ended line and the held note. With `bytes` the standard
// output is the bytes git wrote (what a time-out carries is decoded all the same).
Task<CompletedProcess> spawn_bounded(const std::vector<std::string>& named, GitLine line,
                                     const std::optional<std::string>& cwd, std::optional<std::string> stdin,
                                     std::int32_t bound, std::map<std::string, std::string> env, bool bytes) {
  for (auto& [k, v] : line.env) env.insert_or_assign(k, v);
  std::optional<CompletedProcess> done;
  std::optional<std::pair<std::string, std::string>> held;  // what a git ended at its bound wrote
  if (auto failure = co_await platform::failure_of(
          trelmont::spawn::spawn(git_program(), std::move(line.args),
                                 {.stdin = stdin ? std::move(stdin) : std::string(),
                                  .timeout = bound,
                                  .cwd = cwd,
                                  .env = std::move(env),
                                  .stdout_bytes = bytes}),
          done)) {
    try {
      std::rethrow_exception(failure);
    } catch (const trelmont::spawn::TimedOut& e) {
      say_git_ended(named, cwd, bound);
      held = std::make_pair(platform::utf::decode_lossy(e.stdout()), e.stderr());
    }
  }
  if (held) {
    co_await platform::run_blocking_void(
        [&] { note_git_held(named, cwd, bound, held->first, held->second); });
    throw GitEnded(command_of(named), cwd.value_or(trelmont::os::cwd()), bound, std::move(held->first),
                   std::move(held->second));
  }
  // The process is named by the caller's command; the guard is the same for every git.
  done->args = named;
  co_return std::move(*done);
}

struct ListingCache {
  Reads reads;
  std::vector<ScopedSetting> settings;
};

// git's own reading of its configuration for `cwd`, remembered while the files it read are unchanged.
Task<std::vector<ScopedSetting>> listed_settings(const std::optional<std::string>& cwd, const Prepared& p) {
  static auto* mutex = new std::mutex();
  static auto* cache = new std::map<std::string, ListingCache>();
  const std::string key = cwd.value_or(trelmont::os::cwd());
  std::optional<std::vector<ScopedSetting>> kept;
  {
    std::lock_guard lock(*mutex);
    if (auto it = cache->find(key); it != cache->end() && it->second.reads == p.configuration.files)
      kept = it->second.settings;
  }
  if (kept) co_return std::move(*kept);
  const std::vector<std::string> args{"config",        "--list",     "--show-scope",
                                      "--show-origin", "--includes", "-z"};
  co_await platform::run_blocking([&] { refuse_held(args, cwd, p.reads); });
  // Listing runs no program. It gets the variables that keep a terminal and a pager out, not the guard's
  // settings, which would be listed as the environment's own.
  GitLine line{{"--no-pager"}, {{"GIT_PAGER", "cat"}, {"GIT_TERMINAL_PROMPT", "0"}}};
  line.args.insert(line.args.end(), args.begin(), args.end());
  // The listing's bytes as git wrote them: a name that is no UTF-8 text is handed back to git as git has it.
  CompletedProcess listed =
      co_await spawn_bounded(args, std::move(line), cwd, std::nullopt, kGitQueryMs, {}, true);
  // Outside a repository git lists the user's settings alone; any other failure is git's configuration
  // that git refuses, and the git asked for would fail on it too.
  if (listed.status != 0) listed.stdout = platform::utf::decode_lossy(listed.stdout);
  listed.check();
  std::vector<ScopedSetting> settings = parse_listing(listed.stdout);
  {
    std::lock_guard lock(*mutex);
    cache->insert_or_assign(key, ListingCache{p.configuration.files, settings});
  }
  co_return settings;
}

// Where the command of a line stands: the first argument that is no option nor the value of a "-c" or "-C";
// the line's size when there is none.
std::size_t command_at(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "-C") {
      ++i;
      continue;
    }
    if (!args[i].starts_with("-")) return i;
  }
  return args.size();
}

// What a command's line says after the command: its options (before any "--") and its pathspec (what
// follows "--"; with `words`, also the words before it that are no option nor the value of one of `valued`).
struct CommandLine {
  std::vector<std::string> options, paths;
  bool dashdash = false;
  bool has(std::initializer_list<std::string_view> names) const {
    for (const std::string& option : options)
      for (std::string_view name : names)
        if (option == name) return true;
    return false;
  }
};
CommandLine command_line(const std::vector<std::string>& args, bool words,
                         std::initializer_list<std::string_view> valued = {}) {
  CommandLine out;
  const std::size_t at = command_at(args);
  for (std::size_t i = at + 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool option = !out.dashdash && arg.starts_with("-");
    if (option && arg == "--") {
      out.dashdash = true;
    } else if (option) {
      out.options.push_back(arg);
      for (std::string_view name : valued)
        if (arg == name && i + 1 < args.size()) out.options.push_back(args[++i]);
    } else if (out.dashdash || words) {
      out.paths.push_back(arg);
    }
  }
  return out;
}

// `git commit -a` in any of its spellings, a cluster of short options among them ("-am").
bool commits_all(const CommandLine& line) {
  for (const std::string& option : line.options) {
    if (option == "--all") return true;
    if (option.starts_with("--") || !option.starts_with("-")) continue;
    for (const char c : std::string_view(option).substr(1)) {
      if (c == 'a') return true;
      // The rest of the cluster is this option's value.
      if (std::string_view("mFcCtS").find(c) != std::string_view::npos) break;
    }
  }
  return false;
}

// git's reading of a boolean, where anything it would not take as false counts as true: false, no, off,
// the empty value and zero are false; a key without "=" is true.
bool git_true(const std::optional<std::string>& value) {
  if (!value) return true;
  std::string v;
  for (const char c : *value) v.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (v.empty() || v == "false" || v == "no" || v == "off") return false;
  return v.find_first_not_of('0') != std::string::npos;
}

// The files a change stores (`stores`) or checks out, listed by a query that names each by its path from
// the top of the work tree, NUL after each. With `tagged` the query is `ls-files -t -d -m [-o]`: the files it
// tags as changed or untracked count, the deleted ones not.
struct ChangeFiles {
  bool stores = true;
  std::vector<std::string> listing;
  bool tagged = false;
};

// Which files of the work tree the change of `args` stores or checks out, for the commands the product's
// changes run (add, commit, restore, checkout of paths, worktree add); none for one that neither stores nor
// checks out a file (status, a commit of the index as it is, worktree remove, init).
std::optional<ChangeFiles> change_files(const std::vector<std::string>& args) {
  const std::size_t at = command_at(args);
  if (at >= args.size()) return std::nullopt;
  const std::string& command = args[at];
  auto listing = [](std::vector<std::string> query, const std::vector<std::string>& paths) {
    query.emplace_back("--");
    if (paths.empty()) query.emplace_back(":/");  // the whole work tree, from wherever git runs
    query.insert(query.end(), paths.begin(), paths.end());
    return query;
  };
  if (command == "add") {
    const CommandLine line = command_line(args, true);
    const bool update = line.has({"-u", "--update"});
    // Without a pathspec, only -A and -u add anything; they take the whole tree.
    if (line.paths.empty() && !update && !line.has({"-A", "--all", "--no-ignore-removal"}))
      return std::nullopt;
    std::vector<std::string> query{"ls-files", "-z", "-t", "-d", "-m", "--full-name"};
    if (!update) {
      query.emplace_back("-o");
      if (!line.has({"-f", "--force"})) query.emplace_back("--exclude-standard");
    }
    return ChangeFiles{true, listing(std::move(query), line.paths), true};
  }
  if (command == "commit") {
    const CommandLine line = command_line(args, false);
    if (line.paths.empty() && !commits_all(line)) return std::nullopt;
    return ChangeFiles{true, listing({"ls-files", "-z", "-t", "-d", "-m", "--full-name"}, line.paths), true};
  }
  if (command == "restore" || command == "checkout") {
    const CommandLine line = command_line(args, command == "restore", {"-s", "--source"});
    // A checkout without "--" may be of a branch; the product's changes name their paths after "--".
    if (line.paths.empty()) return std::nullopt;
    return ChangeFiles{false, listing({"ls-files", "-z", "--full-name"}, line.paths), false};
  }
  if (command == "worktree" && at + 1 < args.size() && args[at + 1] == "add") {
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
    const CommandLine line = command_line(rest, true, {"-b", "-B", "--reason"});
    if (line.has({"--no-checkout"})) return std::nullopt;
    // The words: the new worktree's path, then what it checks out (HEAD when none is named).
    const std::string commit = line.paths.size() > 1 ? line.paths[1] : "HEAD";
    return ChangeFiles{false, {"ls-tree", "-r", "-z", "--name-only", "--full-tree", commit}, false};
  }
  return std::nullopt;
}

// Whether git, asked to store the work tree's `path` its index holds as `entry`, would find it changed
// without reading it: another kind of file, the executable bit where the configuration keeps it, or
// another size than the stat data records (a size of 0 there is git's mark of a file to be read). What git
// lists as changed otherwise is one it read and compared: a file written in the second its index was (a
// racily clean one), or one whose times changed and not its size.
bool changed_unread(const std::string& path, const IndexEntry& entry, bool file_mode) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode) || (entry.mode & 0170000) != 0100000) return true;
  if (file_mode && ((entry.mode & 0100) != 0) != ((st.st_mode & S_IXUSR) != 0)) return true;
  // The index keeps the size in 32 bits.
  return entry.size != 0 && entry.size != (static_cast<std::uint64_t>(st.st_size) & 0xFFFFFFFFu);
}

// Raises FilterRefused when a file the change of `args` stores or checks out takes one of the filters a
// change would not run (unrun_filters). Runs nothing when the configuration names no such filter; else a
// listing of the files and `git check-attr`, both queries, and for a file the change keeps that git lists
// as changed, the index's entry for it: one git would find changed without reading it is refused as a file
// the change stores, one git could only tell by reading it through the filter as a file git cannot tell.
Task<void> refuse_unrun_filters(const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                                const std::vector<ScopedSetting>& settings) {
  const std::optional<ChangeFiles> files = change_files(args);
  if (!files) co_return;
  std::map<std::string, UnrunFilter> refused = unrun_filters(settings, files->stores);
  if (refused.empty()) co_return;
  const std::string command = command_of(args);
  auto unlisted = [&](const CompletedProcess& done) {
    const std::string err = done.stderr.substr(0, done.stderr.find('\n'));
    return platform::Failure("git " + command +
                             " is refused: git could not say which of its files take the filter '" +
                             shown(refused.begin()->first) + "' the repository names: " + shown(err));
  };
  CompletedProcess listed = co_await run_for_names(files->listing, {.cwd = cwd});
  // A worktree named by a branch git finds elsewhere (a remote's) checks out what HEAD's files are like.
  if (listed.status != 0 && files->listing.front() == "ls-tree") {
    std::vector<std::string> head = files->listing;
    head.back() = "HEAD";
    listed = co_await run_for_names(std::move(head), {.cwd = cwd});
    if (listed.status != 0) co_return;  // nothing to check out: an unborn HEAD
  }
  if (listed.status != 0) throw unlisted(listed);
  std::vector<std::string> paths;
  std::set<std::string> deleted, kept;  // kept: files the index holds that git lists as changed
  for (int pass = 0; pass < (files->tagged ? 2 : 1); ++pass)
    for (std::size_t at = 0; at < listed.stdout.size();) {
      std::size_t end = listed.stdout.find('\0', at);
      if (end == std::string::npos) end = listed.stdout.size();
      std::string record = listed.stdout.substr(at, end - at);
      at = end + 1;
      if (!files->tagged) {
        paths.push_back(std::move(record));
      } else if (record.size() > 2) {
        std::string path = record.substr(2);
        if (pass == 0 && record[0] == 'R') {
          deleted.insert(std::move(path));
        } else if (pass == 1 && record[0] != 'R' && !deleted.contains(path)) {
          if (record[0] == 'C') kept.insert(path);
          paths.push_back(std::move(path));
        }
      }
    }
  if (paths.empty()) co_return;
  // check-attr takes the paths from the top of the work tree (git's current folder in a bare repository).
  std::optional<std::string> top = cwd;
  CompletedProcess toplevel = co_await run_for_names({"rev-parse", "--show-toplevel"}, {.cwd = cwd});
  if (toplevel.status == 0 && toplevel.stdout.ends_with('\n'))
    top = toplevel.stdout.substr(0, toplevel.stdout.size() - 1);
  const std::string top_dir = top.value_or(trelmont::os::cwd());
  // The listing names a repository's file as git found it from the top.
  for (auto& [name, filter] : refused)
    if (filter.process_file && !trelmont::pathx::is_absolute(*filter.process_file))
      filter.process_file = trelmont::pathx::join(top_dir, *filter.process_file);
  std::string asked;
  for (const std::string& path : paths) asked += path + '\0';
  CompletedProcess attributes = co_await run_for_names({"check-attr", "-z", "--stdin", "filter"},
                                                       {.cwd = top, .stdin = std::move(asked)});
  if (attributes.status != 0) throw unlisted(attributes);
  // Each answer is the path, the attribute's name and its value, NUL after each.
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < attributes.stdout.size();) {
    std::size_t end = attributes.stdout.find('\0', at);
    if (end == std::string::npos) end = attributes.stdout.size();
    fields.push_back(attributes.stdout.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::pair<std::string, const UnrunFilter*>> taking, to_read;
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3)
    if (auto it = refused.find(fields[i + 2]); it != refused.end())
      (kept.contains(fields[i]) ? to_read : taking).emplace_back(fields[i], &it->second);
  if (!taking.empty())
    throw FilterRefused(command, *taking.front().second, taking.front().first, files->stores, false, top_dir);
  if (to_read.empty()) co_return;
  std::vector<std::string> entries{"ls-files", "-z", "-s", "--debug", "--"};
  for (const auto& [path, filter] : to_read) entries.push_back(":(top,literal)" + path);
  CompletedProcess index = co_await run_for_names(std::move(entries), {.cwd = top});
  if (index.status != 0) throw unlisted(index);
  const std::map<std::string, IndexEntry> held = parse_debug_listing(index.stdout);
  bool file_mode = true;
  for (const ScopedSetting& s : settings)
    if (s.name == "core.filemode") file_mode = git_true(s.value);
  for (const auto& [path, filter] : to_read) {
    auto it = held.find(path);
    if (it == held.end() || changed_unread(trelmont::pathx::join(top_dir, path), it->second, file_mode))
      throw FilterRefused(command, *filter, path, files->stores, false, top_dir);
  }
  throw FilterRefused(command, *to_read.front().second, to_read.front().first, files->stores, true, top_dir);
}

// git add asks the git of each submodule it meets for the submodule's state, a git that runs under the
// submodule's own configuration, and no setting keeps it out: an add leaves out by its pathspec every
// submodule the index holds.
Task<std::vector<std::string>> add_without_submodules(std::vector<std::string> args,
                                                      const std::optional<std::string>& cwd) {
  const CommandLine line = command_line(args, true);
  // Without a pathspec, only -A and -u add anything; a pathspec of exclusions alone takes the whole tree,
  // as they do.
  if (line.paths.empty() && !line.has({"-A", "--all", "--no-ignore-removal", "-u", "--update"}))
    co_return args;
  CompletedProcess staged =
      co_await run_for_names({"ls-files", "-z", "--stage", "--full-name", "--", ":/"}, {.cwd = cwd});
  if (staged.status != 0)
    throw platform::Failure("git add is refused: git could not list the submodules it leaves out: " +
                            shown(staged.stderr.substr(0, staged.stderr.find('\n'))));
  std::vector<std::string> excluded;
  std::set<std::string> seen;
  // Each entry is "<mode> <object> <stage>" TAB "<path>" NUL; a submodule's mode is 160000.
  for (std::size_t at = 0; at < staged.stdout.size();) {
    std::size_t end = staged.stdout.find('\0', at);
    if (end == std::string::npos) end = staged.stdout.size();
    const std::string_view record = std::string_view(staged.stdout).substr(at, end - at);
    at = end + 1;
    const std::size_t tab = record.find('\t');
    if (!record.starts_with("160000 ") || tab == std::string_view::npos) continue;
    // The path's bytes as git holds them, whether or not they are UTF-8 text.
    const std::string path(record.substr(tab + 1));
    if (seen.insert(path).second) excluded.push_back(":(top,literal,exclude)" + path);
  }
  if (excluded.empty()) co_return args;
  if (!line.dashdash) args.emplace_back("--");
  args.insert(args.end(), excluded.begin(), excluded.end());
  co_return args;
}

// The names of the submodules the repository's .gitmodules declares, read where git reads it: the work
// tree's file (through the file layer, so a FIFO or a device there holds nothing: then none), else the
// index's, else HEAD's. A commit with nothing to commit shows the status, which looks into each submodule
// whose .gitmodules entry asks it to, over diff.ignoreSubmodules: each is told submodule.<name>.ignore=all,
// which the configuration gives over .gitmodules.
Task<std::vector<std::string>> declared_submodules(const std::optional<std::string>& cwd) {
  CompletedProcess toplevel = co_await run_for_names({"rev-parse", "--show-toplevel"}, {.cwd = cwd});
  if (toplevel.status != 0 || !toplevel.stdout.ends_with('\n')) co_return std::vector<std::string>{};
  const std::string top = toplevel.stdout.substr(0, toplevel.stdout.size() - 1);
  std::optional<std::string> file;
  bool missing = false;
  try {
    file = co_await trelmont::fsx::read_record_file(top + "/.gitmodules", kGitFileBytes);
  } catch (const platform::OsError& e) {
    missing = e.code() == ENOENT;
  } catch (const trelmont::fsx::RefusedEntry&) {  // NOLINT(bugprone-empty-catch): it holds nothing
    // A work tree in the home's state folder whose file another user may write holds nothing, as a FIFO
    // there holds nothing.
  }
  std::vector<std::vector<std::string>> sources;
  if (file)
    sources.push_back({"--file", "-"});
  else if (missing)
    sources = {{"--blob", ":.gitmodules"}, {"--blob", "HEAD:.gitmodules"}};
  for (const std::vector<std::string>& source : sources) {
    std::vector<std::string> args{"config", "-z", "--name-only"};
    args.insert(args.end(), source.begin(), source.end());
    args.insert(args.end(), {"--get-regexp", "^submodule\\."});
    CompletedProcess listed = co_await run_for_names(std::move(args), {.cwd = top, .stdin = file});
    if (listed.status != 0) continue;
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (std::size_t at = 0; at < listed.stdout.size();) {
      std::size_t end = listed.stdout.find('\0', at);
      if (end == std::string::npos) end = listed.stdout.size();
      const std::string key = listed.stdout.substr(at, end - at);
      at = end + 1;
      const std::size_t last = key.rfind('.');
      if (last == std::string::npos || last <= 10) continue;
      if (std::string name = key.substr(10, last - 10); seen.insert(name).second)
        names.push_back(std::move(name));
    }
    co_return names;
  }
  co_return std::vector<std::string>{};
}

void add_setting(GitLine& line, const std::string& name, const std::string& value) {
  const std::string n = line.env.at("GIT_CONFIG_COUNT");
  line.env["GIT_CONFIG_KEY_" + n] = name;
  line.env["GIT_CONFIG_VALUE_" + n] = value;
  line.env["GIT_CONFIG_COUNT"] = std::to_string(std::stoul(n) + 1);
}

}  // namespace

namespace {

// What a refusal says of the filter's setting.
std::string filter_setting(const UnrunFilter& filter, bool stores) {
  if (!filter.process_file)
    return "which only the repository's own configuration names and which it marks required";
  return "which your own configuration runs with its " + std::string(stores ? "clean" : "smudge") +
         " command, but the repository's filter." + shown(filter.name) + ".process in '" +
         shown(*filter.process_file) + "' puts a program of its own in that command's place";
}

std::string refusal_text(const std::string& command, const UnrunFilter& filter, const std::string& path,
                         bool stores, bool doubt, const std::string& top) {
  const std::string head = "git " + command + " is refused: ";
  const std::string name = "'" + shown(filter.name) + "'";
  const std::string unrun = "; a program the repository names is not run";
  // The user's own way out of a key the repository put over the user's filter.
  const std::string own_way = " (remove that key for your filter to run)";
  if (doubt)
    return head + "git cannot tell whether '" + shown(path) + "' changed without its filter " + name + ", " +
           filter_setting(filter, stores) + unrun +
           (filter.process_file
                ? own_way
                : "; `git status` run by you in '" + shown(top) +
                      "' a second or more after the file was last written settles it (your git runs the "
                      "filter: a file that did not change is then known unchanged, one that did is yours to "
                      "commit)");
  return head + "'" + shown(path) + "' takes the filter " + name + ", " + filter_setting(filter, stores) +
         unrun + ", and the file is not " + (stores ? "stored" : "checked out") +
         (filter.process_file ? " without your filter" + own_way
                              : " without it (a filter named in your own ~/.gitconfig runs)");
}

}  // namespace

FilterRefused::FilterRefused(const std::string& command, const UnrunFilter& filter, const std::string& path,
                             bool stores, bool doubt, const std::string& top)
    : Failure(refusal_text(command, filter, path, stores, doubt, top)) {}

std::map<std::string, UnrunFilter> unrun_filters(const std::vector<ScopedSetting>& settings, bool stores) {
  struct Filter {
    bool repository = false;
    std::optional<std::string> process, command;  // the last values outside the repository's own files
    std::optional<std::string> process_file;      // where the repository's own files name a process
    bool required = false;                        // as git reads it, over every scope
  };
  std::map<std::string, Filter> filters;
  const std::string_view way = stores ? "clean" : "smudge";
  for (const ScopedSetting& s : settings) {
    const std::size_t last = s.name.rfind('.');
    if (!s.name.starts_with("filter.") || last == std::string::npos || last <= 7) continue;
    Filter& f = filters[s.name.substr(7, last - 7)];
    const std::string_view key = std::string_view(s.name).substr(last + 1);
    if (key == "required") f.required = git_true(s.value);
    if (repository_scope(s.scope)) {
      f.repository = true;
      if (key == "process") f.process_file = s.origin;
    } else if (key == "process") {
      f.process = s.value.value_or("");
    } else if (key == way) {
      f.command = s.value.value_or("");
    }
  }
  std::map<std::string, UnrunFilter> out;
  for (const auto& [name, f] : filters) {
    if (!f.repository) continue;
    // The change puts back the user's own process where the user gives one (empty or not), so the user's
    // filter runs as the user's files give it; without one the repository's process cannot be taken away.
    if (f.process_file && !f.process && f.command && !f.command->empty()) {
      out.emplace(name, UnrunFilter{name, f.process_file});
      continue;
    }
    const bool runs = (f.process && !f.process->empty()) || (f.command && !f.command->empty());
    if (f.required && !runs) out.emplace(name, UnrunFilter{name, std::nullopt});
  }
  return out;
}

void note_git_held(const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                   std::int32_t bound_ms, std::string out, std::string err) {
  Reads reads = reads_of(cwd, read_configuration(cwd));
  std::lock_guard lock(held_mutex());
  held_places().insert_or_assign(
      held_key(cwd), Held{command_of(args), std::move(reads), bound_ms, std::move(out), std::move(err)});
}

bool git_held_in(const std::optional<std::string>& cwd) {
  return held_at(cwd, reads_of(cwd, read_configuration(cwd))).has_value();
}

GitEnded::GitEnded(const std::string& command, const std::string& folder, std::int32_t bound_ms,
                   std::string out, std::string err)
    : TimedOut(bound_ms, std::move(out), std::move(err)),
      message_("git " + command + " in '" + shown(folder) + "' did not answer within " +
               std::to_string(bound_ms / 1000) + " s and was ended") {}

GitHeld::GitHeld(const std::string& command, const std::string& folder, const std::string& held_command,
                 std::int32_t bound_ms, std::string out, std::string err)
    : TimedOut(bound_ms, std::move(out), std::move(err)),
      message_("git " + command + " is not started in '" + shown(folder) + "': git " + held_command +
               " there did not answer within " + std::to_string(bound_ms / 1000) +
               " s and was ended, and git's files there are unchanged since") {}

void say_git_ended(const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                   std::int32_t bound_ms) {
  static std::mutex mutex;
  static std::set<std::string> said;
  const std::string line = "warning: git " + command_of(args) + " in '" + cwd.value_or(trelmont::os::cwd()) +
                           "' did not end within " + std::to_string(bound_ms / 1000) + " s; it was ended\n";
  {
    std::lock_guard lock(mutex);
    if (!said.insert(line).second) return;
  }
  platform::terminal::say(stderr, line);
}

namespace {

Task<CompletedProcess> run_guarded(std::vector<std::string> args, RunOptions options, bool bytes) {
  const std::optional<std::string> cwd = options.cwd;
  Prepared p = co_await prepare(args, cwd, false);
  std::vector<ScopedSetting> settings;
  if (options.kind == GitKind::Change || !runs_no_filter(command_of(args)))
    settings = co_await listed_settings(cwd, p);
  if (options.kind == GitKind::Change) co_await refuse_unrun_filters(args, cwd, settings);
  if (command_of(args) == "add") args = co_await add_without_submodules(std::move(args), cwd);
  std::vector<std::string> submodules;
  if (command_of(args) == "commit") submodules = co_await declared_submodules(cwd);
  GitLine line = guarded_line(options.kind, args, settings, inherited_count());
  for (const std::string& name : submodules) add_setting(line, "submodule." + name + ".ignore", "all");
  const std::int32_t bound = options.timeout.value_or(default_bound(args));
  co_return co_await spawn_bounded(args, std::move(line), cwd, std::move(options.stdin), bound,
                                   std::move(options.env), bytes);
}

}  // namespace

Task<CompletedProcess> run(std::vector<std::string> args, RunOptions options) {
  return run_guarded(std::move(args), std::move(options), false);
}

Task<CompletedProcess> run_for_names(std::vector<std::string> args, RunOptions options) {
  return run_guarded(std::move(args), std::move(options), true);
}

Task<CompletedProcess> run_checked(std::vector<std::string> args, RunOptions options) {
  CompletedProcess result = co_await run(std::move(args), std::move(options));
  result.check();
  co_return result;
}

Task<std::shared_ptr<platform::process::Child>> start_git_child(std::vector<std::string> args,
                                                                std::optional<std::string> cwd,
                                                                std::map<std::string, std::string> env) {
  const bool ignore_check = command_of(args) == "check-ignore";
  Prepared p = co_await prepare(args, cwd, ignore_check);
  // An index git cannot open is passed over: the ignore check answers from the rules alone.
  if (ignore_check && co_await platform::run_blocking([&] { return refused_index(cwd).has_value(); })) {
    for (std::size_t i = 0; i < args.size(); ++i)
      if (args[i] == "check-ignore") {
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "--no-index");
        break;
      }
  }
  std::vector<ScopedSetting> settings;
  if (!runs_no_filter(command_of(args))) settings = co_await listed_settings(cwd, p);
  GitLine line = guarded_line(GitKind::Query, std::move(args), settings, inherited_count());
  for (auto& [k, v] : line.env) env.insert_or_assign(k, v);
  auto options = trelmont::spawn::child_options(git_program(), line.args, env, cwd);
  options.in = platform::process::Stdio::Pipe;
  options.out = platform::process::Stdio::Pipe;
  options.err = platform::process::Stdio::Pipe;
  co_return co_await platform::process::Child::start(std::move(options));
}

}  // namespace internal::git
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
