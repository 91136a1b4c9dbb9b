#pragma once
// Evidence notes gathered without the model before a research dossier is written: web notes from up to four
// web searches and six page fetches through the web tools (called directly, with their host rules), and
// local notes from the first lines of hinted local files. Each note is one line that begins with its source
// id, "W<n>" for web evidence and "L<k>" for local evidence, followed by ":" and key=value pieces. Neither
// operation fails: tool errors, refusals, unreadable files and a cancellation of the running task become
// notes.
//
// A local path is read only when the source-hint rule allows it (nothing in a suite's .ostrane tree, nothing
// in a hidden directory of the user's home); a refused path becomes a "blocked" note and is never read.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop/async.hpp"

namespace job {

inline constexpr std::string_view kProviderTaskCancelledText = "Provider task cancelled before completion";

// The web tools the provider runtime enabled for the task, named at the call (`{.search = true}`); a tool
// that is off leaves a "blocked" note where its notes would be.
struct WebResearchTools {
  bool search = false;  // web_search
  bool fetch = false;   // web_fetch
};

// Where repository README files are fetched from: a URL containing `code_host_marker` names a repository
// whose raw README candidates are built from `code_raw_base`. Defaults are the public service; tests point
// both at a loopback fake.
struct DossierWebSettings {
  std::string code_host_marker = "github.com/";
  std::string code_raw_base = "https://raw.githubusercontent.com/";
};
DossierWebSettings& dossier_web_settings();

// The first `count` non-blank trimmed lines joined with one space, or "(file had no non-blank preview
// lines)".
std::string provider_task_first_nonblank_lines(std::string_view text, std::size_t count);
// The first `count` items (none for a count of 0 or less).
std::vector<std::string> provider_task_limited_strings(const std::vector<std::string>& items,
                                                       std::int64_t count);
// Appends the trimmed text unless it is blank or already listed.
void provider_task_add_unique(std::vector<std::string>& items, std::string_view text);
// The four raw README candidates of a repository URL of the code host (main and master, README.drr.md
// before README.md), or none.
std::vector<std::string> provider_task_github_raw_readme_candidates(std::string_view url);
// For the explicit URLs, then the search-result URLs: each URL's README candidates, then the URL itself,
// each listed once at its first occurrence.
std::vector<std::string> provider_task_fetch_url_candidates(const std::vector<std::string>& explicit_urls,
                                                            const std::vector<std::string>& result_urls);

// Search notes (at most four queries, until W13), then fetch notes (at most six candidates, until W19).
platform::Task<std::vector<std::string>> provider_task_web_source_notes(std::vector<std::string> queries,
                                                                        std::vector<std::string> urls,
                                                                        WebResearchTools web);
// One note per path, numbered by position: its mounted alias (absolute paths) or the path under the
// workspace root, else the absolute path itself, previewed by its first three non-blank lines.
platform::Task<std::vector<std::string>> provider_task_local_source_notes(std::string workspace_root,
                                                                          std::vector<std::string> paths);

}  // namespace job
