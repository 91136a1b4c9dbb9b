#include "internal/git/config_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "internal/text/text.hpp"
#include "platform/text/shown.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace internal::git {

namespace {

// git's configuration reader over one text: "\r\n" read as "\n", the end read as a last "\n".
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : text_(text) {}

  std::vector<ConfigEntry> entries() {
    std::vector<ConfigEntry> out;
    // A UTF-8 byte-order mark at the very start is skipped; a part of one is refused.
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text_.starts_with(bom)) {
      at_ = bom.size();
    } else if (!text_.empty() && text_.front() == bom.front()) {
      return out;
    }
    std::string section;  // "core", "filter.name": the name's start for the keys below
    bool comment = false;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (eof_) return out;
        comment = false;
        continue;
      }
      if (comment || is_space(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
        continue;
      }
      if (c == '[') {
        if (!section_header(section)) return out;
        continue;
      }
      if (!is_alpha(c)) return out;
      ConfigEntry entry;
      if (!key_and_value(c, entry)) return out;
      // A key before any section header is named by itself, as git lists it.
      if (!section.empty()) entry.name = section + "." + entry.name;
      out.push_back(std::move(entry));
    }
  }

 private:
  // git's own character classes, ASCII alone and whatever the locale: a blank is a space, a tab, a line
  // feed or a carriage return (a vertical tab or a form feed is part of a name or value, as any byte).
  static bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool is_key_char(int c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
  static char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

  int next() {
    if (at_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    int c = static_cast<unsigned char>(text_[at_++]);
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') c = static_cast<unsigned char>(text_[at_++]);
    return c;
  }

  // "[section]", "[section \"sub\"]" (the subsection as written, with \" and \\ read) or the old
  // "[section.sub]" (all in lower case).
  bool section_header(std::string& section) {
    section.clear();
    for (;;) {
      int c = next();
      if (eof_ || c == '\n') return false;
      if (c == ']') return !section.empty();
      if (is_space(c)) return extended_header(section);
      if (!is_key_char(c) && c != '.') return false;
      section += lower(c);
    }
  }

  bool extended_header(std::string& section) {
    int c = next();
    while (is_space(c) && c != '\n') c = next();
    if (c != '"') return false;
    section += '.';
    for (;;) {
      c = next();
      if (c == '\n') return false;
      if (c == '"') break;
      if (c == '\\') {
        c = next();
        if (c == '\n') return false;
      }
      section += static_cast<char>(c);
    }
    return next() == ']';
  }

  bool key_and_value(int c, ConfigEntry& entry) {
    entry.name += lower(c);
    for (;;) {
      c = next();
      if (eof_ || !is_key_char(c)) break;
      entry.name += lower(c);
    }
    while (c == ' ' || c == '\t') c = next();
    if (c == '\n') return true;
    if (c != '=') return false;
    entry.value = std::string();
    if (!value(*entry.value)) return false;
    // git keeps the value as a C string: it ends at a NUL, the rest of the line read and dropped.
    if (const std::size_t nul = entry.value->find('\0'); nul != std::string::npos) entry.value->resize(nul);
    return true;
  }

  // The value up to the line's end: blanks at either end dropped and runs inside kept as that many spaces,
  // quotes taken off, a comment cut, the escapes \n \t \b \\ \" read and a backslash before the line's end
  // continuing the value on the next line (or ending it, as the text's last byte). An unknown escape or a
  // line ending inside quotes is refused.
  bool value(std::string& out) {
    bool quote = false, comment = false;
    std::size_t space = 0;
    for (;;) {
      int c = next();
      if (c == '\n') return !quote;
      if (comment) continue;
      if (is_space(c) && !quote) {
        if (!out.empty()) ++space;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      out.append(space, ' ');
      space = 0;
      if (c == '\\') {
        c = next();
        switch (c) {
          case '\n':
            // Also at the text's end: the value ends there, as git keeps it.
            continue;
          case 't':
            c = '\t';
            break;
          case 'b':
            c = '\b';
            break;
          case 'n':
            c = '\n';
            break;
          case '\\':
          case '"':
            break;
          default:
            return false;
        }
        out += static_cast<char>(c);
        continue;
      }
      if (c == '"') {
        quote = !quote;
        continue;
      }
      out += static_cast<char>(c);
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool eof_ = false;
};

// git follows includes this deep and no deeper.
constexpr int kIncludeDepth = 10;

bool is_include(const std::string& name) {
  return name == "include.path" || (name.starts_with("includeif.") && name.ends_with(".path"));
}

// An include's path as git puts it: "~" the HOME variable; a relative one beside the file that names it
// (none from the environment, where git refuses it). None for a path git would not read.
std::optional<std::string> include_target(std::string path, const std::optional<std::string>& from) {
  if (path.empty()) return std::nullopt;
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return std::string(home) + path.substr(1);
  }
  if (trelmont::pathx::is_absolute(path)) return path;
  if (!from || path.starts_with("~")) return std::nullopt;
  return trelmont::pathx::join(trelmont::pathx::dirname(*from), path);
}

struct Reading {
  ConfigurationRead out;
  std::set<std::string> seen;

  bool refused() const { return out.refused.has_value(); }

  // The refusal of `path` when `e` is one; false for a missing or unreadable file, which git passes over.
  bool note_refusal(const std::string& path, const std::exception& e) {
    if (!trelmont::fsx::bounds::refusal_reason(e)) return false;
    trelmont::fsx::bounds::warn_passed_over(path, e);
    out.refused = RefusedFile{path, "'" + shown(path) + "' is " + *trelmont::fsx::bounds::refusal_reason(e)};
    return true;
  }

  // Reads `path` as git would, with what it includes; the text when there is one.
  std::optional<std::string> file(const std::string& path, int depth) {
    if (refused() || !seen.insert(path).second) return std::nullopt;
    out.files.emplace_back(path, rule_file_stamp(path));
    std::optional<std::string> text;
    try {
      text = trelmont::fsx::read_record_file_now(path, kGitFileBytes);
    } catch (const std::exception& e) {
      note_refusal(path, e);
      return std::nullopt;
    }
    if (text && depth < kIncludeDepth) includes(parse_config(*text), path, depth);
    return text;
  }

  void includes(const std::vector<ConfigEntry>& entries, const std::optional<std::string>& from, int depth) {
    for (const ConfigEntry& entry : entries) {
      if (refused()) return;
      if (!is_include(entry.name) || !entry.value) continue;
      if (auto target = include_target(*entry.value, from)) file(*target, depth + 1);
    }
  }
};

// The settings the environment gives as GIT_CONFIG_COUNT with GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>;
// none when git would refuse the count or a pair is missing.
std::vector<ConfigEntry> environment_entries() {
  std::vector<ConfigEntry> out;
  const char* count_text = std::getenv("GIT_CONFIG_COUNT");
  if (count_text == nullptr || *count_text == '\0') return out;
  char* end = nullptr;
  errno = 0;
  const unsigned long count = std::strtoul(count_text, &end, 10);
  if (errno != 0 || *end != '\0' || count > 1'000'000) return out;
  for (unsigned long i = 0; i < count; ++i) {
    const char* key = std::getenv(("GIT_CONFIG_KEY_" + std::to_string(i)).c_str());
    const char* value = std::getenv(("GIT_CONFIG_VALUE_" + std::to_string(i)).c_str());
    if (key == nullptr || value == nullptr) return {};
    std::string name = internal::text::ascii_lower(key);
    out.push_back({std::move(name), std::string(value)});
  }
  return out;
}

// One shell-quoted word of GIT_CONFIG_PARAMETERS at `at` ('...', with '\'' and '\!' inside), moved past
// it; none when the text there is no such word.
std::optional<std::string> quoted_word(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '\'') return std::nullopt;
  std::string out;
  for (++at; at < text.size();) {
    const char c = text[at++];
    if (c != '\'') {
      out += c;
      continue;
    }
    if (at + 2 < text.size() && text[at] == '\\' && (text[at + 1] == '\'' || text[at + 1] == '!') &&
        text[at + 2] == '\'') {
      out += text[at + 1];
      at += 3;
      continue;
    }
    return out;
  }
  return std::nullopt;
}

// The settings the environment gives as GIT_CONFIG_PARAMETERS (what `git -c` passes to the git it
// starts): 'name=value' or 'name'='value' words; none past a word git would refuse.
std::vector<ConfigEntry> parameter_entries() {
  std::vector<ConfigEntry> out;
  const char* env = std::getenv("GIT_CONFIG_PARAMETERS");
  if (env == nullptr) return out;
  const std::string_view text(env);
  auto space = [&](std::size_t i) {
    return i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n');
  };
  std::size_t at = 0;
  while (space(at)) ++at;
  while (at < text.size()) {
    std::optional<std::string> key = quoted_word(text, at);
    if (!key) return out;
    ConfigEntry entry;
    if (at >= text.size() || space(at)) {
      const std::size_t eq = key->find('=');
      entry.name = internal::text::ascii_lower(key->substr(0, eq));
      if (eq != std::string::npos) entry.value = key->substr(eq + 1);
    } else if (text[at] == '=') {
      ++at;
      entry.name = internal::text::ascii_lower(*key);
      if (at < text.size() && text[at] == '\'') {
        entry.value = quoted_word(text, at);
        if (!entry.value || (at < text.size() && !space(at))) return out;
      }
    } else {
      return out;
    }
    out.push_back(std::move(entry));
    while (space(at)) ++at;
  }
  return out;
}

// The text of a file of git's that names a folder, as git reads it: line feeds and carriage returns taken
// off its end (only there, and nothing else: a blank, or a line feed before the end, is part of the name).
std::string_view without_line_ends(std::string_view text) {
  while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// A path git takes as a C string: up to its first NUL.
std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

// The repository's own folder where a ".git" file points, read as git reads it: the whole file, which must
// start with "gitdir: " and name a path after it, beside the ".git" file when it is relative.
std::optional<std::string> pointed_git_dir(const std::string& dot_git, const std::string& top) {
  std::optional<std::string> text;
  try {
    // A project's own file: read without blocking and within a settings file's bound, so a FIFO or a huge
    // file swapped in is no repository instead of a hang.
    text = trelmont::fsx::read_record_file_now(dot_git, kGitFileBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  static constexpr std::string_view prefix = "gitdir: ";
  if (!text || !text->starts_with(prefix)) return std::nullopt;
  const std::string_view named = without_line_ends(std::string_view(*text).substr(prefix.size()));
  // git refuses a file that names nothing; a NUL right after the prefix names the folder itself.
  if (named.empty()) return std::nullopt;
  return trelmont::pathx::join(top, up_to_nul(named));
}

}  // namespace

std::vector<ConfigEntry> parse_config(std::string_view text) { return ConfigReader(text).entries(); }

std::optional<bool> config_bool(std::string_view value) {
  const std::string v = internal::text::ascii_lower(value);
  if (v.empty() || v == "false" || v == "no" || v == "off") return false;
  if (v == "true" || v == "yes" || v == "on") return true;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 0);
  // git takes a unit suffix on a number too.
  if (errno != 0 || end == v.c_str()) return std::nullopt;
  const std::string_view rest(end);
  if (!rest.empty() && rest != "k" && rest != "m" && rest != "g") return std::nullopt;
  return n != 0;
}

UserFiles user_files() {
  UserFiles out;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg)
    out.config_dir = std::string(xdg) + "/git";
  else if (home != nullptr)
    out.config_dir = std::string(home) + "/.config/git";
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL")) {
    if (*global) out.config.emplace_back(global);
    return out;
  }
  if (out.config_dir) out.config.push_back(*out.config_dir + "/config");
  if (home != nullptr) out.config.push_back(std::string(home) + "/.gitconfig");
  return out;
}

std::optional<RepositoryPlace> repository_place(const std::string& dir) {
  std::string current = trelmont::pathx::normalize(trelmont::pathx::resolve(dir));
  for (;;) {
    std::string dot_git = current == "/" ? "/.git" : current + "/.git";
    struct stat st{};
    if (::stat(dot_git.c_str(), &st) == 0) {
      std::optional<std::string> git_dir;
      if (S_ISDIR(st.st_mode)) git_dir = dot_git;
      if (S_ISREG(st.st_mode)) git_dir = pointed_git_dir(dot_git, current);
      if (!git_dir) return std::nullopt;
      RepositoryPlace place{current, *git_dir, *git_dir};
      // A linked worktree's git folder names the repository's common one.
      std::optional<std::string> common;
      try {
        common = trelmont::fsx::read_record_file_now(*git_dir + "/commondir", kGitFileBytes);
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): read_configuration names it
      }
      if (common) {
        const std::string_view named = up_to_nul(without_line_ends(*common));
        if (!named.empty())
          place.common_dir = trelmont::pathx::normalize(
              trelmont::pathx::is_absolute(named) ? named : trelmont::pathx::join(*git_dir, named));
      }
      return place;
    }
    if (current == "/") return std::nullopt;
    current = trelmont::pathx::dirname(current);
  }
}

ConfigurationRead read_configuration(const std::optional<std::string>& cwd) {
  Reading reading;
  const char* nosystem = std::getenv("GIT_CONFIG_NOSYSTEM");
  // git takes the variable as a boolean; one it cannot read makes it refuse to start, reading nothing.
  const std::optional<bool> skip_system = nosystem ? config_bool(nosystem) : std::optional<bool>(false);
  if (skip_system && !*skip_system) {
    const char* system = std::getenv("GIT_CONFIG_SYSTEM");
    reading.file(system != nullptr ? system : "/etc/gitconfig", 0);
  }
  for (const std::string& file : user_files().config) reading.file(file, 0);
  if (std::optional<RepositoryPlace> place = repository_place(cwd.value_or("."))) {
    reading.file(place->git_dir + "/HEAD", 0);
    const std::string commondir = place->git_dir + "/commondir";
    if (!reading.refused()) {
      try {
        (void)trelmont::fsx::read_record_file_now(commondir, kGitFileBytes);
      } catch (const std::exception& e) {
        reading.note_refusal(commondir, e);
      }
    }
    std::optional<std::string> local = reading.file(place->common_dir + "/config", 0);
    // The repository's format settings come from its config file alone, includes not followed.
    bool worktree_config = false;
    if (local)
      for (const ConfigEntry& entry : parse_config(*local))
        if (entry.name == "extensions.worktreeconfig")
          worktree_config = entry.value ? config_bool(*entry.value).value_or(false) : true;
    if (worktree_config) reading.file(place->git_dir + "/config.worktree", 0);
  }
  if (!reading.refused()) reading.includes(environment_entries(), std::nullopt, 0);
  if (!reading.refused()) reading.includes(parameter_entries(), std::nullopt, 0);
  return std::move(reading.out);
}

std::optional<RefusedFile> refused_rule_file(const std::optional<std::string>& cwd, bool attributes) {
  std::optional<RepositoryPlace> place = repository_place(cwd.value_or("."));
  if (!place) return std::nullopt;
  // git opens the work tree's own files without following a link, and the others through one.
  auto refused = [](const std::string& path, bool follow) -> std::optional<RefusedFile> {
    struct stat st{};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISSOCK(st.st_mode))
      return std::nullopt;
    trelmont::fsx::bounds::warn_passed_over(path, "not a regular file");
    return RefusedFile{path, "'" + shown(path) + "' is not a regular file"};
  };
  std::string current = trelmont::pathx::normalize(trelmont::pathx::resolve(cwd.value_or(".")));
  for (;;) {
    const std::string base = current == "/" ? "" : current;
    if (attributes)
      if (auto r = refused(base + "/.gitattributes", false)) return r;
    if (auto r = refused(base + "/.gitignore", false)) return r;
    if (current == place->top || current == "/") break;
    current = trelmont::pathx::dirname(current);
  }
  if (!attributes) return std::nullopt;
  if (auto r = refused(place->common_dir + "/info/attributes", true)) return r;
  if (std::optional<std::string> dir = user_files().config_dir)
    if (auto r = refused(*dir + "/attributes", true)) return r;
  return std::nullopt;
}

std::optional<RefusedFile> refused_index(const std::optional<std::string>& cwd) {
  std::optional<RepositoryPlace> place = repository_place(cwd.value_or("."));
  if (!place) return std::nullopt;
  const std::string index = place->git_dir + "/index";
  struct stat st{};
  if (::stat(index.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  trelmont::fsx::bounds::warn_passed_over(index, "not a regular file");
  return RefusedFile{index, "'" + shown(index) + "' is not a regular file"};
}

std::string shown(std::string_view text) {
  std::string line = platform::terminal::shown_line(text);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

}  // namespace internal::git
