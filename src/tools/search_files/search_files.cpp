#include "tools/search_files/search_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "platform/error.hpp"
#include "platform/loop/offload.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/utf.hpp"
#include "tools/arguments/arguments.hpp"
#include "tools/walk/tree.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/pathx/pathx.hpp"

// The results' JSON forms: members in write order.
namespace internal::jsonx {

namespace sf = tools::search_files;

// The search kind's case name.
struct SearchKindForm {
  static boost::json::value encode(sf::SearchKind kind) { return sf::to_json(kind); }
};

JSONX_RECORD_FORM(sf::SearchResult, field("context", &R::context), field("line_number", &R::line_number),
                  field("match_line", &R::match_line), field("path", &R::path));

JSONX_RECORD_FORM(sf::SearchResultData, field<SearchKindForm>("kind", &R::kind), field("query", &R::query),
                  field("path", &R::path), field("file_pattern", &R::file_pattern),
                  field("context_lines", &R::context_lines), field("total_matches", &R::total_matches),
                  field("results", &R::results), field("truncated", &R::truncated),
                  field("message", &R::message));

JSONX_RECORD_FORM(sf::DidarorToolResult, field<SearchKindForm>("kind", &R::kind), field("query", &R::query),
                  field("path", &R::path), field("working_directory", &R::working_directory),
                  field("output", &R::output), field("message", &R::message));

}  // namespace internal::jsonx

namespace tools::search_files {

namespace json = platform::json;
namespace fsx = trelmont::fsx;
namespace pathx = trelmont::pathx;
namespace rx = platform::regex;
using Result = tool::ToolResult<SearchFilesResult>;

// ---- records ----

std::optional<SearchKind> search_kind_from_string(std::string_view s) {
  if (s == "regex") return SearchKind::Regex;
  if (s == "didaror_definition") return SearchKind::DidarorDefinition;
  if (s == "didaror_references") return SearchKind::DidarorReferences;
  return std::nullopt;
}

json::value to_json(SearchKind kind) {
  switch (kind) {
    case SearchKind::Regex:
      return "Regex";
    case SearchKind::DidarorDefinition:
      return "DidarorDefinition";
    case SearchKind::DidarorReferences:
      return "DidarorReferences";
  }
  return nullptr;
}

JSONX_RECORD_WRITERS(SearchResult, SearchResultData, DidarorToolResult)

json::value SearchFilesResult::to_json() const {
  if (const auto* data = std::get_if<SearchResultData>(&value))
    return json::array{"SearchResultData", data->to_json()};
  return json::array{"DidarorToolResult", std::get<DidarorToolResult>(value).to_json()};
}

const std::string& description() {
  static const std::string d =
      "Search for patterns in files with three distinct modes: regex-based file content search, fuzzy "
      "symbolic "
      "search for DidaRor definitions, and DidaRor references search. This tool performs searches through "
      "files in the specified directory or file, displaying matches with context lines (configurable, "
      "default "
      "2 lines before and after each match). Use 'regex' kind for traditional pattern matching in code/text, "
      "'didaror_definition' kind for finding DidaRor symbol definitions with fuzzy matching (symbol names "
      "can "
      "be imprecise), or 'didaror_references' kind for finding all references to a DidaRor symbol.";
  return d;
}

const json::value& schema() {
  static const json::value s = [] {
    json::object props;
    props["context_lines"] = json::object{
        {"type", "number"},
        {"description", "Number of context lines to show before and after each match. Defaults to 2."},
        {"default", 2}};
    props["file_pattern"] =
        json::object{{"type", "string"},
                     {"description",
                      "Glob pattern to filter files (e.g., '*.ts', '*.js', '*.py', etc.). "
                      "Defaults to '*' to search all files."},
                     {"default", "*"}};
    props["kind"] = json::object{
        {"type", "string"},
        {"enum", json::array{"regex", "didaror_definition", "didaror_references"}},
        {"description",
         "The kind of search to perform. 'regex' performs traditional regex-based file content search. "
         "'didaror_definition' performs fuzzy symbolic search to find DidaRor symbol definitions - note that "
         "when using 'didaror_definition', the regex parameter can be imprecise as the system will perform "
         "fuzzy search to find the most relevant symbols. 'didaror_references' finds all references to a "
         "DidaRor symbol using the roza IDE tool."}};
    props["path"] = json::object{
        {"type", "string"},
        {"description",
         "The path of the directory or file to search in, relative to the current working directory."}};
    props["regex"] = json::object{
        {"type", "string"},
        {"description",
         "The search pattern. For 'regex' kind: regular expression pattern with full regex syntax. For "
         "'didaror_definition' kind: symbol name or partial name (can be imprecise) for fuzzy symbolic "
         "search."}};
    props["respect_gitignore"] =
        json::object{{"type", "boolean"},
                     {"description", "Whether to respect .gitignore files when searching. Defaults to true."},
                     {"default", true}};
    return json::value(arguments::object_schema(std::move(props), json::array{"path", "regex", "kind"}));
  }();
  return s;
}

// ---- filters and patterns ----

bool matches_pattern(std::string_view file_name, std::string_view file_pattern) {
  if (file_pattern == "*") return true;
  if (file_pattern.starts_with("*.")) {
    std::string_view suffix = file_pattern.substr(1);  // ".ext"
    return file_name.size() >= suffix.size() && file_name.ends_with(suffix);
  }
  return file_name == file_pattern;
}

std::string engine_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '\\' || i + 1 >= pattern.size()) {
      out += pattern[i];
      continue;
    }
    // An escape: the backslash and the character after it travel together.
    if (pattern[i + 1] == 'u' && i + 2 < pattern.size() && pattern[i + 2] == '{') {
      out += "\\x";
    } else {
      out += pattern[i];
      out += pattern[i + 1];
    }
    ++i;
  }
  return out;
}

namespace {

// A pattern without metacharacters matches exactly the lines that contain it as bytes.
bool is_plain_literal(std::string_view pattern) {
  if (pattern.empty()) return false;
  return pattern.find_first_of("\\^$.|?*+()[]{}\n\r") == std::string_view::npos;
}

// ---- one file ----

// How many line feeds `p[0, n)` holds, eight bytes at a time: a byte of `w ^ 0x0a...` is zero exactly where
// `w` holds a line feed, and the expression below sets the top bit of exactly those bytes.
std::size_t count_line_feeds(const char* p, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  std::size_t count = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>('\n'));
    count += static_cast<std::size_t>(std::popcount(~(((x & kLow7) + kLow7) | x | kLow7)));
  }
  for (; i < n; ++i) count += p[i] == '\n' ? 1 : 0;
  return count;
}

struct Searcher {
  std::shared_ptr<const rx::Pattern> pattern;
  std::optional<std::string> literal;
  std::int32_t context_lines = 2;
  std::string working_directory;
};

struct FileOutcome {
  std::vector<SearchResult> results;  // at most kMaxResults: more can never be shown
  std::int64_t count = 0;
  std::optional<std::string> error;  // ends the whole search
};

// The bytes of the file at `path`, into `bytes`: the buffer a worker reads each of its files into.
void read_bytes(const std::string& path, std::string& bytes) {
  // Non-blocking, so a name swapped for a FIFO cannot hold a worker; only a regular file within the record
  // bound is read, so a device or a huge file cannot fill memory.
  fsx::File file(fsx::sys::open_or_throw(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) throw platform::OsError(errno, "stat", path);
  if (S_ISDIR(st.st_mode)) throw platform::OsError(EISDIR, "read", path);
  if (!S_ISREG(st.st_mode)) throw trelmont::fsx::bounds::not_regular(path, false);
  fsx::read_descriptor_into(file.fd(), path, fsx::kRecordFileMaxBytes, st, bytes);
}

std::string display_path(const std::string& file, const std::string& working_directory) {
  try {
    return pathx::relative(working_directory, file);
  } catch (const std::exception&) {
    return file;
  }
}

class FileSearch {
 public:
  // `bytes` is the worker's buffer, which the file is read into.
  FileSearch(const Searcher& s, const std::string& path, FileOutcome& out, std::string& bytes)
      : s_(s),
        path_(path),
        shown_(platform::utf::is_valid(path) ? path : platform::utf::decode_lossy(path)),
        out_(out),
        bytes_(bytes) {}

  void run(rx::Matcher* matcher) {
    try {
      read_bytes(path_, bytes_);
    } catch (const std::exception& e) {
      // A file left alone by the bounded read (a FIFO, a device, one past the bound) is named once and
      // passed over, as every reader of a project's files does; any other failure ends the search.
      if (fsx::bounds::refusal_reason(e)) {
        fsx::bounds::warn_passed_over(shown_, e);
        return;
      }
      out_.error = "Could not read file '" + shown_ + "': " + platform::error_text(e);
      return;
    }
    if (!platform::utf::is_valid(bytes_)) return;
    if (s_.literal) {
      search_literal(*s_.literal);
    } else {
      search_regex(*matcher);
    }
  }

 private:
  // Lines are found where a match needs them rather than indexed up front: a line runs from its start to
  // the next line feed or the end of the text, and a text ending in a line feed ends with an empty line.
  std::size_t line_end(std::size_t begin) const {
    const std::size_t nl = std::string_view(bytes_).find('\n', begin);
    return nl == std::string_view::npos ? bytes_.size() : nl;
  }
  // The start of the line before the one starting at `begin` (which is not the first).
  std::size_t previous_start(std::size_t begin) const {
    const void* nl = ::memrchr(bytes_.data(), '\n', begin - 1);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes_.data()) + 1 : 0;
  }

  // A match on line `i` (from 0), which starts at `begin`.
  void hit(std::size_t i, std::size_t begin) {
    ++out_.count;
    if (out_.results.size() >= kMaxResults) return;
    if (display_.empty()) display_ = fsx::as_text(display_path(path_, s_.working_directory));
    const std::size_t c = static_cast<std::size_t>(s_.context_lines);
    std::size_t k = i;
    std::size_t b = begin;
    while (k > 0 && i - k < c) {
      b = previous_start(b);
      --k;
    }
    const std::size_t first = k;
    SearchResult r;
    for (;;) {
      const std::size_t e = line_end(b);
      const std::string_view line = std::string_view(bytes_).substr(b, e - b);
      if (k > first) r.context += '\n';
      r.context += std::to_string(k + 1);
      r.context += ": ";
      r.context += line;
      if (k == i) r.match_line = std::string(line);
      // Up to `c` lines after the match, while there is a next line.
      if ((k >= i && k - i >= c) || e == bytes_.size()) break;
      b = e + 1;
      ++k;
    }
    r.line_number = static_cast<std::int32_t>(std::min<std::size_t>(i + 1, INT32_MAX));
    r.path = display_;
    out_.results.push_back(std::move(r));
  }

  // Each line holding the literal once: the next occurrence is looked for from the line after.
  void search_literal(std::string_view needle) {
    const char* data = bytes_.data();
    const std::size_t size = bytes_.size();
    std::size_t line = 0, begin = 0, pos = 0;
    while (pos < size) {
      const void* found = ::memmem(data + pos, size - pos, needle.data(), needle.size());
      if (!found) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      // The line holding the occurrence: the lines between are counted, not looked at one by one.
      if (const std::size_t feeds = count_line_feeds(data + begin, at - begin); feeds > 0) {
        line += feeds;
        begin = static_cast<std::size_t>(static_cast<const char*>(::memrchr(data + begin, '\n', at - begin)) -
                                         data) +
                1;
      }
      hit(line, begin);
      const std::size_t end = line_end(at);
      if (end == size) break;
      begin = end + 1;
      ++line;
      pos = begin;
    }
  }

  void search_regex(rx::Matcher& matcher) {
    const std::string_view text = bytes_;
    for (std::size_t i = 0, b = 0;; ++i) {
      const std::size_t end = line_end(b);
      bool found = false;
      try {
        found = matcher.search(text.substr(b, end - b), 0, rx::Matcher::Utf::Trusted);
      } catch (const rx::RegexError& e) {
        out_.error = "Error searching files: " + platform::error_text(e) + " while matching line " +
                     std::to_string(i + 1) + " of '" + shown_ + "'";
        return;
      }
      if (found) hit(i, b);
      if (end == text.size()) break;
      b = end + 1;
    }
  }

  const Searcher& s_;
  const std::string& path_;  // as the system names it
  const std::string shown_;  // as messages show it
  FileOutcome& out_;
  std::string& bytes_;
  std::string display_;
};

// ---- all files, on the worker pool ----

struct SearchRun {
  Searcher searcher;
  std::vector<std::string> files;
  std::vector<FileOutcome> outcomes;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_error{SIZE_MAX};

  void work(const platform::StopFlag& stop) {
    std::unique_ptr<rx::Matcher> matcher;
    if (!searcher.literal) matcher = std::make_unique<rx::Matcher>(searcher.pattern);
    // One buffer for all the files this worker reads: its memory is taken once, not once for each file.
    std::string bytes;
    for (;;) {
      std::size_t i = next.fetch_add(1);
      // Files after a failed one cannot change the answer.
      if (i >= files.size() || i > first_error.load() || stop.requested()) return;
      FileSearch(searcher, files[i], outcomes[i], bytes).run(matcher.get());
      if (outcomes[i].error) {
        std::size_t seen = first_error.load();
        while (i < seen && !first_error.compare_exchange_weak(seen, i)) {
        }
      }
    }
  }
};

platform::Task<void> search_all(std::shared_ptr<SearchRun> run) {
  run->outcomes.resize(run->files.size());
  // A few workers share the files out, one for each 256 files (a small file's search takes microseconds,
  // about what a worker's wake costs). A cancel of the caller tells them to leave the remaining files.
  co_await platform::run_stoppable_shared_void(platform::shared_runs(run->files.size(), 256),
                                               [run](const platform::StopFlag& stop) { run->work(stop); });
}

// ---- the walk ----

// The files to search, in walk order; raises the first listing error in that order.
// Runs on a worker; stops between entries when asked.
void collect_files_recursive(const walk::Tree& tree, const walk::Node& node, const std::string& file_pattern,
                             bool& git_ok, std::vector<std::string>& files, const platform::StopFlag& stop) {
  walk::rethrow_listing_error(node);
  for (const walk::Entry& e : node.entries) {
    stop.check();
    if (e.unanswered) git_ok = false;
    if (e.ignored) continue;
    if (e.kind == fsx::FileKind::Regular) {
      if (matches_pattern(e.name, file_pattern)) files.push_back(e.os_path == e.path ? e.path : e.os_path);
    } else if (e.kind == fsx::FileKind::Directory) {
      collect_files_recursive(tree, tree.nodes[e.child], file_pattern, git_ok, files, stop);
    }
  }
}

// ---- arguments ----

struct Args {
  std::string path;  // after "~" expansion
  std::string regex;
  std::string kind;
  std::int32_t context_lines = 2;
  std::string file_pattern = "*";
  bool respect_gitignore = true;
};

std::string message_for(std::int64_t total, bool respect_gitignore, bool git_ok) {
  std::string m;
  if (total == 0) {
    m = "No matches found.";
  } else if (total <= static_cast<std::int64_t>(kMaxResults)) {
    m = "Search completed. Found " + std::to_string(total) + " matches.";
  } else {
    m = "Search completed. Found " + std::to_string(total) + " matches, showing only the first 200.";
  }
  if (respect_gitignore) {
    m += git_ok ? " Note: Some files were not searched because they are ignored by git."
                : " Note: gitignore rules were not fully respected during the search as \"git check-ignore\" "
                  "fails to execute properly.";
  }
  return m;
}

}  // namespace

platform::Task<Result> search_files_impl(json::value args, std::string working_directory) {
  // A relative working directory is taken from the process's current one, so that the walk works with
  // absolute paths: git runs in the working directory and reads the paths it is asked about from there, so
  // with relative ones it answered for other files (or none), and ignored directories were searched.
  if (!pathx::is_absolute(working_directory)) {
    try {
      working_directory = pathx::normalize(pathx::resolve(working_directory));
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): no current directory
      // The relative paths stay, and the search reports what it cannot reach.
    }
  }
  const json::object* o = args.if_object();
  auto str = [&](const char* key) -> const boost::json::string* {
    const json::value* v = o ? o->if_contains(key) : nullptr;
    return v ? v->if_string() : nullptr;
  };
  const boost::json::string* path_arg = str("path");
  const boost::json::string* regex_arg = str("regex");
  const boost::json::string* kind_arg = str("kind");
  if (!path_arg || !regex_arg || !kind_arg)
    co_return Result::error("Error: 'path', 'regex' and 'kind' parameters are required");
  Args a;
  a.path = std::string(*path_arg);
  a.regex = std::string(*regex_arg);
  a.kind = std::string(*kind_arg);
  if (const json::value* v = o->if_contains("context_lines"); v && json::is_number(*v))
    a.context_lines = std::max(0, json::to_int32(json::as_double(*v)));
  if (const boost::json::string* fp = str("file_pattern")) a.file_pattern = std::string(*fp);
  if (!a.path.empty() && a.path[0] == '~') {
    try {
      a.path = trelmont::os::home() + a.path.substr(1);
    } catch (const std::exception&) {
      co_return Result::error("failed to get HOME directory");
    }
  }
  if (const json::value* v = o->if_contains("respect_gitignore"); v && v->is_bool() && !v->get_bool())
    a.respect_gitignore = false;
  std::optional<SearchKind> kind = search_kind_from_string(a.kind);
  if (!kind)
    co_return Result::error("Error: Invalid search kind '" + a.kind +
                            "'. Must be 'regex', 'didaror_definition', or 'didaror_references'");
  const std::string search_path =
      pathx::is_absolute(a.path) ? a.path : pathx::join(working_directory, a.path);
  if (*kind != SearchKind::Regex)
    co_return Result::error("Error: DidaRor IDE features are not enabled in this build.");

  // check_path: a directory or a regular file, following symbolic links.
  std::optional<fsx::FileKind> path_kind;
  try {
    path_kind = co_await fsx::kind(search_path);
  } catch (const std::exception&) {
    tool::rethrow_if_cancelled();
  }
  if (path_kind != fsx::FileKind::Directory && path_kind != fsx::FileKind::Regular)
    co_return Result::error("Error: Search path not found: " + a.path);

  auto run = std::make_shared<SearchRun>();
  try {
    rx::Options options;
    options.ucp = false;
    run->searcher.pattern = rx::Pattern::compile(engine_pattern(a.regex), options);
  } catch (const rx::RegexError& e) {
    co_return Result::error("Invalid regex pattern: " + platform::error_text(e));
  }
  if (is_plain_literal(a.regex)) run->searcher.literal = a.regex;
  run->searcher.context_lines = a.context_lines;
  run->searcher.working_directory = working_directory;

  bool git_ok = true;
  if (path_kind == fsx::FileKind::Regular) {
    run->files.push_back(search_path);
  } else {
    walk::Options options;
    options.respect_gitignore = a.respect_gitignore;
    options.git_cwd = working_directory;
    options.drop = [respect = a.respect_gitignore](const walk::Entry& e) {
      return respect && e.name == ".git";
    };
    std::shared_ptr<const platform::Error> listing_error;
    std::string listing_text;
    try {
      walk::Tree tree = co_await walk::list_tree(pathx::normalize(search_path), options);
      // Without git the project's rule files were read here: tracked files they name are left out too.
      if (tree.without_git) git_ok = false;
      // On the loop for a small tree: each entry's name compared with the file pattern.
      co_await platform::run_stoppable_void(
          [&](const platform::StopFlag& stop) {
            collect_files_recursive(tree, tree.nodes[0], a.file_pattern, git_ok, run->files, stop);
          },
          walk::entry_count(tree));
    } catch (const platform::OsError& e) {
      listing_error = std::make_shared<platform::OsError>(e);
      listing_text = platform::error_text(e);
    } catch (const std::exception& e) {
      tool::rethrow_if_cancelled();
      listing_text = platform::error_text(e);
    }
    if (!listing_text.empty())
      co_return Result::error("Error searching files: " + listing_text, std::move(listing_error));
  }

  co_await search_all(run);

  // The files' outcomes gathered in walk order, on a worker: one per file searched.
  SearchResultData data;
  std::int64_t total = 0;
  std::optional<std::string> failure = co_await platform::run_blocking([&]() -> std::optional<std::string> {
    for (auto& outcome : run->outcomes) {
      if (outcome.error) return outcome.error;
      total += outcome.count;
      for (auto& r : outcome.results) {
        if (data.results.size() >= kMaxResults) break;
        data.results.push_back(std::move(r));
      }
    }
    return std::nullopt;
  });
  if (failure) co_return Result::error(std::move(*failure));
  data.kind = SearchKind::Regex;
  data.query = std::move(a.regex);
  data.path = std::move(a.path);
  data.file_pattern = std::move(a.file_pattern);
  data.context_lines = a.context_lines;
  data.total_matches = static_cast<std::int32_t>(std::min<std::int64_t>(total, INT32_MAX));
  data.truncated = total > static_cast<std::int64_t>(kMaxResults);
  data.message = message_for(total, a.respect_gitignore, git_ok);
  co_return SearchFilesResult{std::move(data)};
}

tool::Tool<SearchFilesResult> create(std::string working_directory) {
  return tool::Tool<SearchFilesResult>::create(description(), "search_files", schema(),
                                               [cwd = std::move(working_directory)](json::value args) {
                                                 return search_files_impl(std::move(args), cwd);
                                               });
}

}  // namespace tools::search_files
