/*
 * Gathers numbered evidence lines for a research dossier by calling the web tools and reading
 * local files itself. The web pass runs searches first, because the URLs they return join the
 * explicit ones as fetch candidates, and one running id continues from the search notes into the
 * fetch notes. The local pass turns each hinted path into a file that may be read, or into a
 * blocked note. Both passes check for cancellation before each item and then return the notes
 * gathered so far plus a cancelled one. Tool errors become notes in the same list, so a reader
 * sees what was tried.
 */
#include "job/research/dossier_notes.hpp"

#include <algorithm>
#include <utility>

#include "job/engine/source_mounts.hpp"
#include "job/metadata.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "tool/tool.hpp"
#include "tools/web_fetch/web_fetch.hpp"
#include "tools/web_search/web_search.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;

namespace {

constexpr std::size_t kMaxQueries = 4;
constexpr std::size_t kMaxFetches = 6;
constexpr std::int64_t kSearchResults = 5;
constexpr std::int64_t kFetchChars = 1800;
// Phase ends are compared with the next free id, not with a count of notes. If two queries each
// return an answer and five results, they take W1 to W6 and W7 to W12; the next id is then 13 and
// the remaining queries are not sent. Six fetches from there take W13 to W18.
constexpr std::int64_t kSearchPhaseEnd = 13;
constexpr std::int64_t kFetchPhaseEnd = 19;
constexpr std::size_t kQuotedLines = 2;
constexpr std::size_t kPageLines = 4;
constexpr std::size_t kLocalPreviewLines = 3;
constexpr std::string_view kNoPreview = "(file had no non-blank preview lines)";
constexpr std::string_view kAliasMissing = "(mounted alias missing or unreadable)";
constexpr std::string_view kReadFailed = "(read failed)";

std::string web_id(std::int64_t n) { return "W" + std::to_string(n) + ": "; }

std::string cut_at(std::string_view text, char c) {
  auto at = text.find(c);
  return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

// One search: notes for the answer and every result item, result URLs remembered. Whether the search phase
// has reached its end.
bool add_search_notes(const tool::ToolResult<tools::web_search::WebSearchResult>& result,
                      const std::string& query, std::int64_t& n, std::vector<std::string>& notes,
                      std::vector<std::string>& result_urls) {
  // A failed search still uses up one id, so later notes keep distinct numbers.
  if (!result.ok()) {
    notes.push_back(web_id(n) + "query=`" + query + "` status=blocked tool=web_search reason=" +
                    provider_task_first_nonblank_lines(result.message(), kQuotedLines));
    return ++n >= kSearchPhaseEnd;
  }
  const auto& value = result.value();
  // A missing or blank answer writes no note and spends no id.
  if (value.answer && !trim_job_text(*value.answer).empty()) {
    notes.push_back(web_id(n) + "query=`" + query + "` status=searched answer=" +
                    provider_task_first_nonblank_lines(*value.answer, kQuotedLines));
    ++n;
  }
  for (const auto& item : value.results) {
    // The URL is remembered before the phase check below, so the item that ends the phase is still
    // a fetch candidate; items after it are not.
    if (std::find(result_urls.begin(), result_urls.end(), item.url) == result_urls.end())
      result_urls.push_back(item.url);
    notes.push_back(web_id(n) + "query=`" + query + "` status=searched title=`" + item.title + "` url=`" +
                    item.url + "` snippet=" + provider_task_first_nonblank_lines(item.snippet, kQuotedLines));
    if (++n >= kSearchPhaseEnd) return true;
  }
  return n >= kSearchPhaseEnd;
}

// A failure cites the URL that was asked for, while a success cites the final URL the tool
// reports, which also stands in for a missing title.
std::string fetch_note(const tool::ToolResult<tools::web_fetch::WebFetchResult>& result,
                       const std::string& candidate, std::int64_t n) {
  if (!result.ok())
    return web_id(n) + "url=`" + candidate + "` status=blocked tool=web_fetch reason=" +
           provider_task_first_nonblank_lines(result.message(), kQuotedLines);
  const auto& value = result.value();
  return web_id(n) + "url=`" + value.final_url + "` status=fetched title=`" +
         value.title.value_or(value.final_url) +
         "` snippet=" + provider_task_first_nonblank_lines(value.text, kPageLines);
}

// The preview of a file that may be read: its first lines, or the read-failed marker. Only regular files
// of bounded size are read, so a hinted FIFO or device never holds the step.
Task<std::string> local_preview(std::string path) {
  try {
    std::string text = trelmont::fsx::as_text(
        co_await trelmont::fsx::read_record_file(path, trelmont::fsx::bounds::kDossierFileBytes));
    co_return provider_task_first_nonblank_lines(text, kLocalPreviewLines);
  } catch (const platform::CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    trelmont::fsx::bounds::warn_if_refused(path, e);
    co_return std::string(kReadFailed);
  } catch (...) {
    co_return std::string(kReadFailed);
  }
}

}  // namespace

// One instance serves the whole process, so a change made through the reference affects all later
// candidate lookups.
DossierWebSettings& dossier_web_settings() {
  static DossierWebSettings settings;
  return settings;
}

std::string provider_task_first_nonblank_lines(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t taken = 0;
  std::size_t start = 0;
  // The bound includes the end of the text, so an empty text or a trailing newline yields one last
  // blank line, which is skipped; the next start then lies past the end. With a count of 2, "a", a
  // blank line, " b " and "c" give "a b".
  while (taken < count && start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_job_text(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (taken++ > 0) out.push_back(' ');
    out.append(line);
  }
  return taken == 0 ? std::string(kNoPreview) : out;
}

std::vector<std::string> provider_task_limited_strings(const std::vector<std::string>& items,
                                                       std::int64_t count) {
  // Tested before the cast below, where a negative count would become a huge size and let the
  // whole list through.
  if (count <= 0) return {};
  auto n = std::min(items.size(), static_cast<std::size_t>(count));
  return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n)};
}

void provider_task_add_unique(std::vector<std::string>& items, std::string_view text) {
  std::string_view trimmed = trim_job_text(text);
  if (trimmed.empty() || std::find(items.begin(), items.end(), trimmed) != items.end()) return;
  items.emplace_back(trimmed);
}

std::vector<std::string> provider_task_github_raw_readme_candidates(std::string_view url) {
  const DossierWebSettings& settings = dossier_web_settings();
  // An empty marker would match every URL at position 0, so it switches the README lookup off
  // instead.
  auto at = settings.code_host_marker.empty() ? std::string_view::npos : url.find(settings.code_host_marker);
  if (at == std::string_view::npos) return {};
  std::string rest = cut_at(cut_at(url.substr(at + settings.code_host_marker.size()), '?'), '#');
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Blank pieces are skipped and the scan stops at two, so "a//b/tree/x" yields "a" and "b". A URL
  // with only one piece names no repository and gives no candidates.
  while (start <= rest.size() && pieces.size() < 2) {
    auto end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    std::string_view piece = trim_job_text(std::string_view(rest).substr(start, end - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    start = end + 1;
  }
  if (pieces.size() < 2) return {};
  std::string repo = pieces[1];
  for (auto pos = repo.find(".git"); pos != std::string::npos; pos = repo.find(".git", pos))
    repo.erase(pos, 4);
  std::string base = settings.code_raw_base + pieces[0] + "/" + repo;
  return {base + "/main/README.drr.md", base + "/main/README.md", base + "/master/README.drr.md",
          base + "/master/README.md"};
}

std::vector<std::string> provider_task_fetch_url_candidates(const std::vector<std::string>& explicit_urls,
                                                            const std::vector<std::string>& result_urls) {
  std::vector<std::string> candidates;
  // Order matters because only the first six candidates are fetched. A repository URL contributes
  // up to five, four READMEs and then itself, so a second repository may get just one fetch.
  for (const auto* list : {&explicit_urls, &result_urls}) {
    for (const std::string& url : *list) {
      for (const std::string& readme : provider_task_github_raw_readme_candidates(url))
        provider_task_add_unique(candidates, readme);
      provider_task_add_unique(candidates, url);
    }
  }
  return candidates;
}

// The arguments are taken by value so that the coroutine owns them while it is suspended in a tool
// call.
Task<std::vector<std::string>> provider_task_web_source_notes(std::vector<std::string> queries,
                                                              std::vector<std::string> urls,
                                                              WebResearchTools web) {
  std::vector<std::string> notes;
  std::vector<std::string> result_urls;
  std::int64_t n = 1;
  const std::string cancelled(kProviderTaskCancelledText);
  if (!web.search) {
    if (!queries.empty()) {
      notes.push_back(
          web_id(n) +
          "status=blocked tool=web_search reason=web_search was not enabled by the provider runtime");
      ++n;
    }
  } else {
    auto search = tools::web_search::create();
    for (const std::string& query : provider_task_limited_strings(queries, kMaxQueries)) {
      if (PLATFORM_CANCELLATION_REQUESTED()) {
        notes.push_back(web_id(n) + "status=cancelled tool=web_search reason=" + cancelled);
        co_return notes;
      }
      auto result =
          co_await search.call(platform::json::object{{"query", query}, {"max_results", kSearchResults}});
      // Ends only the search phase; fetching still follows.
      if (add_search_notes(result, query, n, notes, result_urls)) break;
    }
  }
  // Built even when fetching is off, since the blocked note is written only if there was something
  // to fetch.
  std::vector<std::string> candidates = provider_task_fetch_url_candidates(urls, result_urls);
  if (!web.fetch) {
    if (!candidates.empty())
      notes.push_back(
          web_id(n) +
          "status=blocked tool=web_fetch reason=web_fetch was not enabled by the provider runtime");
    co_return notes;
  }
  auto fetch = tools::web_fetch::create();
  for (const std::string& candidate : provider_task_limited_strings(candidates, kMaxFetches)) {
    if (PLATFORM_CANCELLATION_REQUESTED()) {
      notes.push_back(web_id(n) + "status=cancelled tool=web_fetch reason=" + cancelled);
      co_return notes;
    }
    auto result = co_await fetch.call(platform::json::object{{"url", candidate}, {"max_chars", kFetchChars}});
    notes.push_back(fetch_note(result, candidate, n));
    if (++n >= kFetchPhaseEnd) break;
  }
  co_return notes;
}

Task<std::vector<std::string>> provider_task_local_source_notes(std::string workspace_root,
                                                                std::vector<std::string> paths) {
  std::vector<std::string> notes;
  std::string root = trelmont::pathx::resolve(workspace_root);
  std::vector<std::string> protected_roots = protected_source_hint_roots(root, root);
  // Counts blocked paths too, so L3 always refers to the third hint.
  std::size_t k = 0;
  for (const std::string& path : paths) {
    std::string id = "L" + std::to_string(++k) + ": ";
    if (PLATFORM_CANCELLATION_REQUESTED()) {
      notes.push_back(id + "status=cancelled reason=" + std::string(kProviderTaskCancelledText));
      co_return notes;
    }
    bool absolute = trelmont::pathx::is_absolute(path);
    std::string alias = absolute ? source_hint_mounted_relative_path(path) : path;
    std::string resolved = trelmont::pathx::join(root, alias);
    bool resolved_exists = co_await trelmont::fsx::exists_quietly(resolved);
    bool path_exists = co_await trelmont::fsx::exists_quietly(path);
    std::string chosen;
    // The path under the workspace wins over the original. Only an absolute path may fall back to
    // itself, as a relative one would depend on the process's working directory.
    if (resolved_exists) {
      chosen = resolved;
    } else if (absolute && path_exists) {
      chosen = path;
    }
    // The hint rule of the source mounts decides what may be read: a refused file counts as missing.
    if (!chosen.empty() && !co_await source_hint_path_allowed(chosen, protected_roots)) chosen.clear();
    // Settled before the read, so a permitted file that cannot be read is still "included", with
    // the read-failed marker as its preview.
    std::string status = chosen.empty() ? "blocked" : "included";
    std::string preview = chosen.empty() ? std::string(kAliasMissing) : co_await local_preview(chosen);
    notes.push_back(id + "original=`" + path + "` alias=`" + alias + "` status=" + status +
                    " preview=" + preview);
  }
  co_return notes;
}

}  // namespace job
