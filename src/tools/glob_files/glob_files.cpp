#include "tools/glob_files/glob_files.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "platform/error.hpp"
#include "platform/loop/offload.hpp"
#include "tool/fail.hpp"
#include "tools/walk/tree.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/pathx/pathx.hpp"

// The arguments' and result's JSON forms: members in decode and write order.
namespace internal::jsonx {

namespace gf = tools::glob_files;

JSONX_RECORD_FORM(gf::GlobFilesInput, field("path", &R::path), field("pattern", &R::pattern),
                  field("max_results", &R::max_results), field("respect_gitignore", &R::respect_gitignore),
                  field("include_hidden", &R::include_hidden),
                  field("include_directories", &R::include_directories));

JSONX_RECORD_FORM(gf::GlobFilesResult, field("root", &R::root), field("pattern", &R::pattern),
                  field("matches", &R::matches), field("total_matches", &R::total_matches),
                  field("truncated", &R::truncated), field("respect_gitignore", &R::respect_gitignore));

}  // namespace internal::jsonx

namespace tools::glob_files {

namespace json = platform::json;
namespace fsx = trelmont::fsx;
namespace pathx = trelmont::pathx;

// ---- arguments and result ----

GlobFilesInput GlobFilesInput::from_json(const json::value& v) {
  return internal::jsonx::read_record<GlobFilesInput>(v, {});
}

json::value GlobFilesResult::to_json() const { return internal::jsonx::write_record(*this); }

const json::value& schema() {
  static const json::value s =
      json::parse(R"({"type":"object","properties":{)"
                  R"("path":{"type":"string","description":"Directory to search from, )"
                  R"(relative to the current working directory"},)"
                  R"("pattern":{"type":"string","description":"Glob pattern to match, )"
                  R"(supporting *, ?, and **"},)"
                  R"("max_results":{"type":"integer","description":"Maximum number of )"
                  R"(matching paths to return","minimum":1},)"
                  R"("respect_gitignore":{"type":"boolean","description":"Whether to )"
                  R"(skip paths ignored by git"},)"
                  R"("include_hidden":{"type":"boolean","description":"Whether to )"
                  R"(include hidden files and directories"},)"
                  R"("include_directories":{"type":"boolean","description":"Whether )"
                  R"(matching directories should also be returned"}},)"
                  R"("required":["pattern"]})");
  return s;
}

// ---- paths ----

std::string resolve_glob_path(std::string_view working_directory, std::string_view path) {
  std::string p(path);
  if (!p.empty() && p[0] == '~') {
    std::string home;
    try {
      home = trelmont::os::home();
    } catch (const std::exception& e) {
      tool::fail("failed to resolve path: " + platform::error_text(e));
    }
    p = home + p.substr(1);
  }
  std::string joined = pathx::is_absolute(p) ? p : pathx::join(working_directory, p);
  std::string normal = pathx::normalize(joined);
  if (!pathx::is_absolute(normal)) normal = pathx::normalize(pathx::resolve(normal));
  return normal;
}

bool is_hidden_path(std::string_view relative_path) {
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    std::size_t end = relative_path.find('/', start);
    if (end == std::string_view::npos) end = relative_path.size();
    std::string_view c = relative_path.substr(start, end - start);
    if (!c.empty() && c[0] == '.' && c != "." && c != "..") return true;
    start = end + 1;
  }
  return false;
}

// ---- matching ----

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Code points of a UTF-8 text (an ill-formed byte counts as one character of its own).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(len == 1 && b >= 0x80 ? 0x110000 + b : cp);
    i += len;
  }
  return out;
}

// Wildcard matching of a sequence against a pattern with one "any run" wildcard (which may match nothing)
// and one "exactly one" wildcard. Backtracking only to the latest "any run" gives the same answer as full
// backtracking in linear space and O(n * m) time.
template <class P, class T, class IsStar, class IsOne, class Eq>
bool wildcard_match(const std::vector<P>& pat, const std::vector<T>& text, IsStar is_star, IsOne is_one,
                    Eq eq) {
  std::size_t i = 0, j = 0;
  std::size_t star_i = std::string_view::npos, star_j = 0;
  while (j < text.size()) {
    if (i < pat.size() && is_star(pat[i])) {
      star_i = i++;
      star_j = j;
    } else if (i < pat.size() && (is_one(pat[i]) || eq(pat[i], text[j]))) {
      ++i;
      ++j;
    } else if (star_i != std::string_view::npos) {
      i = star_i + 1;
      j = ++star_j;
    } else {
      return false;
    }
  }
  while (i < pat.size() && is_star(pat[i])) ++i;
  return i == pat.size();
}

}  // namespace

bool segment_matches(std::string_view pattern, std::string_view text) {
  return wildcard_match(
      code_points(pattern), code_points(text), [](char32_t c) { return c == U'*'; },
      [](char32_t c) { return c == U'?'; }, [](char32_t a, char32_t b) { return a == b; });
}

bool glob_matches(std::string_view pattern, std::string_view relative_path) {
  pattern = trim(pattern);
  relative_path = trim(relative_path);
  if (pattern.empty() || relative_path.empty()) return false;
  return wildcard_match(
      components(pattern), components(relative_path), [](std::string_view c) { return c == "**"; },
      [](std::string_view) { return false; },
      [](std::string_view p, std::string_view t) { return segment_matches(p, t); });
}

// ---- the walk ----

namespace {

struct Walk {
  std::string pattern;
  bool include_directories = false;
  std::size_t limit = kDefaultMaxResults;
  bool git_ok = true;
  std::vector<std::string> matches;
  std::int64_t total = 0;

  void count(const std::string& relative) {
    ++total;
    if (matches.size() < limit) matches.push_back(relative);
  }

  // Walk order: a directory's entries in listing order, a subdirectory's matches where it sorts. Runs on a
  // worker; stops between entries when asked.
  void collect_glob_matches(const walk::Tree& tree, const walk::Node& node, const platform::StopFlag& stop) {
    walk::rethrow_listing_error(node);
    for (const walk::Entry& e : node.entries) {
      stop.check();
      if (e.unanswered) git_ok = false;
      if (e.ignored) continue;
      switch (e.kind) {
        case fsx::FileKind::Regular:
        case fsx::FileKind::SymLink:
          if (glob_matches(pattern, e.relative)) count(e.relative);
          break;
        case fsx::FileKind::Directory:
          if (include_directories && glob_matches(pattern, e.relative)) count(e.relative);
          collect_glob_matches(tree, tree.nodes[e.child], stop);
          break;
        default:
          break;
      }
    }
  }
};

}  // namespace

platform::Task<GlobFilesResult> execute_glob_files(std::string working_directory, GlobFilesInput input) {
  std::string dir = resolve_glob_path(working_directory, input.path.value_or("."));
  if (co_await fsx::kind(dir) != fsx::FileKind::Directory) tool::fail("glob_files path must be a directory");

  walk::Options options;
  options.respect_gitignore = input.respect_gitignore.value_or(true);
  options.git_cwd = working_directory;
  const bool include_hidden = input.include_hidden.value_or(false);
  options.drop = [respect = options.respect_gitignore, include_hidden](const walk::Entry& e) {
    if (respect && e.name == ".git") return true;
    return !include_hidden && is_hidden_path(e.relative);
  };
  walk::Tree tree = co_await walk::list_tree(dir, options);

  auto w = std::make_unique<Walk>();
  w->pattern = input.pattern;
  w->include_directories = input.include_directories.value_or(false);
  // Without git the project's rule files were read here: tracked files they name are left out too.
  w->git_ok = !tree.without_git;
  if (input.max_results) w->limit = *input.max_results > 1 ? static_cast<std::size_t>(*input.max_results) : 1;
  // On the loop for a small tree: each entry matched against the pattern, a few steps a character.
  co_await platform::run_stoppable_void(
      [&](const platform::StopFlag& stop) { w->collect_glob_matches(tree, tree.nodes[0], stop); },
      walk::entry_count(tree) * (1 + w->pattern.size() / 16));

  GlobFilesResult result;
  try {
    result.root = pathx::relative(working_directory, dir);
  } catch (const std::exception&) {
    result.root = dir;
  }
  result.pattern = std::move(input.pattern);
  result.total_matches =
      static_cast<std::int32_t>(std::min<std::int64_t>(w->total, std::numeric_limits<std::int32_t>::max()));
  result.truncated = static_cast<std::int64_t>(w->matches.size()) < w->total;
  result.matches = std::move(w->matches);
  result.respect_gitignore = options.respect_gitignore && w->git_ok;
  co_return result;
}

tool::Tool<GlobFilesResult> create(std::string working_directory) {
  using Result = tool::ToolResult<GlobFilesResult>;
  return tool::Tool<GlobFilesResult>::create(
      "Find file paths by glob pattern. Use this before reading files when you need a focused candidate set.",
      "glob_files", schema(),
      [cwd = std::move(working_directory)](json::value args) -> platform::Task<Result> {
        std::optional<GlobFilesInput> input;
        try {
          input = GlobFilesInput::from_json(args);
        } catch (const std::exception&) {
          co_return Result::error("Error: 'pattern' parameter is required");
        }
        std::string message;
        try {
          co_return co_await execute_glob_files(cwd, std::move(*input));
        } catch (const std::exception& e) {
          tool::rethrow_if_cancelled();
          message = "Error running glob_files: " + platform::error_text(e);
        }
        co_return Result::error(std::move(message));
      });
}

}  // namespace tools::glob_files
