#include "internal/git/starter.hpp"

#include <cstdlib>
#include <mutex>
#include <set>

#include "internal/git/config_files.hpp"
#include "platform/shown_text.hpp"
#include "trelmont/os/os.hpp"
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
  // Each setting is "scope" NUL "name" LF "value" NUL, or "scope" NUL "name" NUL without a value.
  std::vector<ScopedSetting> out;
  std::size_t at = 0;
  auto field = [&](std::string_view& into) {
    const std::size_t end = listed.find('\0', at);
    if (end == std::string_view::npos) return false;
    into = listed.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string_view scope, rest;
  while (field(scope) && field(rest)) {
    ScopedSetting setting{std::string(scope), std::string(rest), std::nullopt};
    if (const std::size_t nl = rest.find('\n'); nl != std::string_view::npos) {
      setting.name = std::string(rest.substr(0, nl));
      setting.value = std::string(rest.substr(nl + 1));
    }
    out.push_back(std::move(setting));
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

bool is_multi_valued(const std::string& name) { return name.ends_with(".helper"); }

// The settings for `name` that a child of `kind` gets on top of git's own reading; none: left as git reads.
std::optional<std::vector<std::string>> override_of(GitKind kind, const std::string& name,
                                                    const std::vector<ScopedSetting>& settings) {
  const std::string harmless(harmless_of(name));
  if (kind == GitKind::Query) return std::vector<std::string>{harmless};
  // A change: only what the repository's own files name is put back.
  std::vector<const ScopedSetting*> mine;
  bool from_repository = false;
  for (const ScopedSetting& s : settings) {
    if (s.name != name) continue;
    if (repository_scope(s.scope))
      from_repository = true;
    else
      mine.push_back(&s);
  }
  // The repository's own hooks folder (.git/hooks) is the repository's too: only the user's runs.
  if (name == "core.hookspath" && mine.empty()) return std::vector<std::string>{harmless};
  if (!from_repository) return std::nullopt;
  if (is_multi_valued(name)) {
    // An empty value clears the list; the user's own helpers follow in their order.
    std::vector<std::string> values{""};
    for (const ScopedSetting* s : mine) values.push_back(s->value.value_or(""));
    return values;
  }
  // A value-less key is a boolean true.
  if (!mine.empty()) return std::vector<std::string>{mine.back()->value.value_or("true")};
  return std::vector<std::string>{harmless};
}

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
    }
  }
  std::size_t n = inherited_count;
  for (const std::string& name : program_names(settings)) {
    std::optional<std::vector<std::string>> values = override_of(kind, name, settings);
    if (!values) continue;
    for (const std::string& value : *values) {
      line.env["GIT_CONFIG_KEY_" + std::to_string(n)] = name;
      line.env["GIT_CONFIG_VALUE_" + std::to_string(n)] = value;
      ++n;
    }
  }
  if (kind == GitKind::Query) {
    // A submodule's own configuration (.git/modules/<name>/config) can name filters too, which a status or
    // diff looking into the submodule would run: a query does not look into submodules.
    line.env["GIT_CONFIG_KEY_" + std::to_string(n)] = "diff.ignoreSubmodules";
    line.env["GIT_CONFIG_VALUE_" + std::to_string(n)] = "all";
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
  Reads reads;
  std::int32_t bound = 0;
  std::string out, err;
};

std::mutex& held_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::map<std::pair<std::string, std::string>, Held>& held_kinds() {
  static auto* held = new std::map<std::pair<std::string, std::string>, Held>();
  return *held;
}
std::pair<std::string, std::string> held_key(const std::vector<std::string>& args,
                                             const std::optional<std::string>& cwd) {
  return {command_of(args), cwd.value_or(trelmont::os::cwd())};
}

// Raises the held kind's time-out when it is held and what it reads is unchanged; forgets it otherwise.
void refuse_held(const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                 const Reads& reads) {
  std::lock_guard lock(held_mutex());
  auto it = held_kinds().find(held_key(args, cwd));
  if (it == held_kinds().end()) return;
  if (it->second.reads != reads) {
    held_kinds().erase(it);
    return;
  }
  throw trelmont::spawn::TimedOut(it->second.bound, it->second.out, it->second.err);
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
    p.reads = reads_of(cwd, p.configuration);
    refuse_held(args, cwd, p.reads);
    return p;
  });
}

// Runs an already guarded line: the bound, the ended line and the held note.
Task<CompletedProcess> spawn_bounded(const std::vector<std::string>& named, GitLine line,
                                     const std::optional<std::string>& cwd, std::optional<std::string> stdin,
                                     std::int32_t bound, std::map<std::string, std::string> env) {
  for (auto& [k, v] : line.env) env.insert_or_assign(k, v);
  std::optional<CompletedProcess> done;
  std::optional<std::pair<std::string, std::string>> held;  // what a git ended at its bound wrote
  if (auto failure = co_await platform::failure_of(
          trelmont::spawn::spawn(git_program(), std::move(line.args),
                                 {.stdin = stdin ? std::move(stdin) : std::string(),
                                  .timeout = bound,
                                  .cwd = cwd,
                                  .env = std::move(env)}),
          done)) {
    try {
      std::rethrow_exception(failure);
    } catch (const trelmont::spawn::TimedOut& e) {
      say_git_ended(named, cwd, bound);
      held = std::make_pair(e.stdout(), e.stderr());
    }
  }
  if (held) {
    co_await platform::run_blocking_void(
        [&] { note_git_held(named, cwd, bound, held->first, held->second); });
    throw trelmont::spawn::TimedOut(bound, std::move(held->first), std::move(held->second));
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
  const std::vector<std::string> args{"config", "--list", "--show-scope", "--includes", "-z"};
  co_await platform::run_blocking([&] { refuse_held(args, cwd, p.reads); });
  // Listing runs no program. It gets the variables that keep a terminal and a pager out, not the guard's
  // settings, which would be listed as the environment's own.
  GitLine line{{"--no-pager"}, {{"GIT_PAGER", "cat"}, {"GIT_TERMINAL_PROMPT", "0"}}};
  line.args.insert(line.args.end(), args.begin(), args.end());
  CompletedProcess listed = co_await spawn_bounded(args, std::move(line), cwd, std::nullopt, kGitQueryMs, {});
  // Outside a repository git lists the user's settings alone; any other failure is git's configuration
  // that git refuses, and the git asked for would fail on it too.
  listed.check();
  std::vector<ScopedSetting> settings = parse_listing(listed.stdout);
  {
    std::lock_guard lock(*mutex);
    cache->insert_or_assign(key, ListingCache{p.configuration.files, settings});
  }
  co_return settings;
}

}  // namespace

void note_git_held(const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                   std::int32_t bound_ms, std::string out, std::string err) {
  Reads reads = reads_of(cwd, read_configuration(cwd));
  std::lock_guard lock(held_mutex());
  held_kinds().insert_or_assign(held_key(args, cwd),
                                Held{std::move(reads), bound_ms, std::move(out), std::move(err)});
}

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

Task<CompletedProcess> run(std::vector<std::string> args, RunOptions options) {
  const std::optional<std::string> cwd = options.cwd;
  Prepared p = co_await prepare(args, cwd, false);
  std::vector<ScopedSetting> settings;
  if (options.kind == GitKind::Change || !runs_no_filter(command_of(args)))
    settings = co_await listed_settings(cwd, p);
  GitLine line = guarded_line(options.kind, args, settings, inherited_count());
  const std::int32_t bound = options.timeout.value_or(default_bound(args));
  co_return co_await spawn_bounded(args, std::move(line), cwd, std::move(options.stdin), bound,
                                   std::move(options.env));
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
