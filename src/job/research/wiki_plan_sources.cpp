/*
 * Turns the bootstrap packets of a workspace into substeps that write source pages, and supplies
 * the page naming and bounded reading that the later revision stage also uses. Packets are listed
 * from raw/bootstrap and scanned for page paths; named pages are filtered down to those still
 * unfinished, and when no packet names one, a default page is derived from each readable packet.
 * The resulting list is capped and each page becomes one substep with its own prompt. Functions
 * ending in _blocking touch the disk directly, so the coroutines here call them inside
 * run_blocking. Failed listings and reads are treated as empty or absent rather than ending the
 * plan.
 */
#include "job/research/wiki_plan_sources.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "job/analysis/text.hpp"
#include "job/memory/service.hpp"
#include "job/metadata.hpp"
#include "job/paths.hpp"
#include "job/provider_task/alignment.hpp"
#include "job/provider_task/prompts.hpp"
#include "job/provider_task/text.hpp"
#include "job/quietly.hpp"
#include "job/research/wiki_plan_research.hpp"
#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;

namespace {

constexpr std::size_t kMaxMaterializePages = 4;
// Measured in UTF-16 units and compared with a strict less-than: a page of 1199 units still needs
// revision, one of 1200 passes the length test.
constexpr std::size_t kCompletePageUnits = 1200;
// Counts the dashes as well as the letters and digits.
constexpr std::size_t kSlugLimit = 64;
constexpr std::string_view kPacketTitle = "# Bootstrap Packet:";

void append_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

Task<std::vector<trelmont::fsx::DirectoryEntry>> list_quietly(std::string dir) {
  // A directory that cannot be listed gives the same result as an empty one, so callers need no
  // separate case for a workspace without it.
  co_return co_await value_or_on_failure(std::vector<trelmont::fsx::DirectoryEntry>{},
                                         [&] { return trelmont::fsx::list_directory(std::move(dir)); });
}

// The excluded names are views held across a suspension, so their text must outlive the coroutine;
// the callers here pass string literals or nothing. Returned paths are relative to root, and
// subdirectories are not entered.
Task<std::vector<std::string>> markdown_files_in(std::string root, std::string relative_dir,
                                                 std::vector<std::string_view> excluded) {
  std::vector<std::string> paths;
  for (const auto& entry : co_await list_quietly(trelmont::pathx::join(root, relative_dir))) {
    if (entry.kind != trelmont::fsx::FileKind::Regular || !entry.name.ends_with(".md")) continue;
    if (std::find(excluded.begin(), excluded.end(), entry.name) != excluded.end()) continue;
    paths.push_back(trelmont::pathx::join(relative_dir, entry.name));
  }
  // A fixed order matters because callers cut lists by position: the packet order decides which
  // pages come first and so which survive the cap.
  sort_wiki_paths(paths);
  co_return paths;
}

// Absence and failure to read both count as unfinished, so a page is left out only when its text
// was read, is long enough and holds no placeholder.
bool page_needs_revision_blocking(const std::string& workspace_root, const std::string& page) {
  if (!wiki_path_exists_blocking(trelmont::pathx::join(workspace_root, page))) return true;
  auto text = read_wiki_text_blocking(workspace_root, page);
  if (!text) return true;
  if (platform::utf::utf16_length(*text) < kCompletePageUnits) return true;
  return text->find(kWikiPlaceholder) != std::string::npos;
}

}  // namespace

std::optional<std::string> read_wiki_text_blocking(const std::string& root, const std::string& relative) {
  // The path is built from the normalised base and normalised again after the join, so any ".." in
  // relative is folded before the reader receives both. An empty optional is the only sign of
  // failure, and callers skip the file or treat it as blank or unfinished.
  const std::string base = trelmont::pathx::normalize(trelmont::pathx::resolve(root));
  const std::string path = trelmont::pathx::normalize(trelmont::pathx::join(base, relative));
  return read_text_beneath_quietly(base, path, trelmont::fsx::bounds::kDossierFileBytes);
}

// Expects a full path, not one relative to the workspace. It is true for directories too, and
// false for a symbolic link whose target is gone.
bool wiki_path_exists_blocking(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void sort_wiki_paths(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return trelmont::fsx::compare_entry_text(a, b) < 0;
  });
}

Task<std::vector<std::string>> provider_task_bootstrap_packet_paths(std::string workspace_root) {
  co_return co_await markdown_files_in(std::move(workspace_root), "raw/bootstrap",
                                       {"RESEARCH_REQUEST.md", "SOURCE_HINTS.md"});
}

Task<std::pair<std::vector<std::string>, std::vector<std::string>>> provider_task_packet_candidate_pages(
    std::string workspace_root, std::vector<std::string> prefixes) {
  // workspace_root is copied into this call because the lambda below reads it again.
  std::vector<std::string> packets = co_await provider_task_bootstrap_packet_paths(workspace_root);
  // One trip to the worker pool for all packets.
  std::vector<std::string> candidates = co_await platform::run_blocking([&] {
    std::vector<std::string> out;
    // Spans all packets; the extractor removes duplicates only within one text. The first packet
    // to name a page fixes its place.
    std::unordered_set<std::string> seen;
    for (const std::string& packet : packets) {
      auto text = read_wiki_text_blocking(workspace_root, packet);
      // An unreadable packet adds no candidates but stays in the returned packet list.
      if (!text) continue;
      for (std::string& page : provider_task_extract_candidate_pages_from_markdown(*text, prefixes))
        if (seen.insert(page).second) out.push_back(std::move(page));
    }
    return out;
  });
  co_return std::make_pair(std::move(packets), std::move(candidates));
}

Task<std::vector<std::string>> provider_task_existing_source_pages(std::string workspace_root) {
  co_return co_await markdown_files_in(std::move(workspace_root), "wiki/sources", {});
}

Task<bool> provider_task_page_needs_revision(std::string workspace_root, std::string page) {
  co_return co_await platform::run_blocking(
      [&] { return page_needs_revision_blocking(workspace_root, page); });
}

Task<std::vector<std::string>> provider_task_pages_needing_revision(std::string workspace_root,
                                                                    std::vector<std::string> pages) {
  // The whole list is checked in one trip to the worker pool, and the pages kept stay in the order
  // given.
  co_return co_await platform::run_blocking([&] {
    std::vector<std::string> out;
    for (const std::string& page : pages)
      if (page_needs_revision_blocking(workspace_root, page)) out.push_back(page);
    return out;
  });
}

std::vector<std::string> provider_task_extract_candidate_pages_from_markdown(
    std::string_view text, const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  // A set beside the list keeps a packet that names very many pages linear.
  std::unordered_set<std::string> seen;
  for (std::string_view line : split_lines(text)) {
    for (std::string& path : provider_task_artifact_paths_from_line(line)) {
      // With no prefixes any_of is false, so nothing is selected.
      bool selected = std::any_of(prefixes.begin(), prefixes.end(),
                                  [&](const std::string& prefix) { return path.starts_with(prefix); });
      // insert copies the path into the set, which leaves the original intact to be moved into the
      // list. It runs last so that only accepted paths are recorded.
      if (selected && path.ends_with(".md") && seen.insert(path).second) out.push_back(std::move(path));
    }
  }
  return out;
}

// Lowercases, keeps ASCII letters and digits, and turns each run of other characters into one
// dash. "Café Notes" gives "caf-notes": the two bytes of é are one other character and write the
// dash, and the space after it adds no second one.
std::string provider_task_wiki_page_slug(std::string_view text) {
  std::string lowered = lower_ascii(text);
  std::string slug;
  std::size_t written = 0;
  std::size_t i = 0;
  while (i < lowered.size()) {
    auto c = static_cast<unsigned char>(lowered[i]);
    // Whole code points: a multi-byte sequence counts as one other character.
    std::size_t width = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Advances before the tests so that every branch moves on. A sequence cut off at the end of
    // the text may carry i past the size, which simply ends the loop.
    i += width;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // Once the limit is reached the next letter or digit ends the scan. If the 64th character
      // was a dash, the trim below removes it and the slug has 63.
      if (written >= kSlugLimit) break;
      slug.push_back(static_cast<char>(c));
      // Kept in step with slug.size() until the trailing dashes are trimmed.
      ++written;
    } else if (written < kSlugLimit && !slug.empty() && slug.back() != '-') {
      slug.push_back('-');
      ++written;
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // Text without any ASCII letter or digit becomes "topic", so the file name is never empty.
  return slug.empty() ? "topic" : slug;
}

std::string provider_task_default_source_page_from_packet(std::string_view packet_path,
                                                          std::string_view text) {
  std::string title;
  for (std::string_view line : trimmed_lines(text)) {
    if (!line.starts_with(kPacketTitle)) continue;
    title = std::string(trim_job_text(line.substr(kPacketTitle.size())));
    // Only the first title line counts. If nothing follows its colon, the title stays empty and
    // the packet's file name is used instead.
    break;
  }
  if (title.empty()) title = without_md(trelmont::pathx::basename(packet_path));
  return "wiki/sources/" + safe_step_file_segment(title) + ".md";
}

std::string provider_task_entity_page_from_context(const ProviderTaskWorkerContext& context) {
  std::string id = lower_ascii(trim_job_text(context.book_id));
  // Removes every "research-", 9 characters long, searching on from the place of the last removal.
  // Lowercasing first lets "Research-Tides" match, giving wiki/entities/tides.md.
  for (auto pos = id.find("research-"); pos != std::string::npos; pos = id.find("research-", pos))
    id.erase(pos, 9);
  return "wiki/entities/" + provider_task_wiki_page_slug(id) + ".md";
}

std::string provider_task_concept_page_from_source(std::string_view source_page) {
  return "wiki/concepts/" + provider_task_wiki_page_slug(without_md(trelmont::pathx::basename(source_page))) +
         ".md";
}

// Keeps the base name as it is, while the concept page passes it through the slug:
// "wiki/sources/Tide Tables.md" gives "Tide Tables-notes.md" here but "tide-tables.md" under
// wiki/concepts.
std::string provider_task_synthesis_page_from_source(std::string_view source_page) {
  return "wiki/synthesis/" + without_md(trelmont::pathx::basename(source_page)) + "-notes.md";
}

std::string provider_task_materialize_substep_title(std::string_view page) {
  return "Materialize " + without_md(trelmont::pathx::basename(page));
}

Task<std::string> provider_task_materialize_substep_prompt(ProviderTaskSpec spec,
                                                           ProviderTaskWorkerContext context,
                                                           std::vector<std::string> packets,
                                                           std::string page) {
  std::string contract = co_await provider_task_contract_section(context);
  co_return join_lines(
      {"Apply one bounded slice of the provider task " + spec.title + ".", contract,
       "Read the gathered bootstrap packet(s):", join_bullets(packets),
       "Materialize or revise only this durable page:", "- " + page,
       "Use only evidence that is already present in the bootstrap packets or mounted workspace files.",
       "Update `wiki/index.md` and `wiki/log.md` if this page lands.",
       "Do not claim success unless the target page was actually written or revised."});
}

Task<std::vector<AdaptiveSubstepPayload>> provider_task_source_materialize_substeps(
    ProviderTaskSpec spec, ProviderTaskWorkerContext context) {
  const std::string root = context.workspace_root;
  // Without packets both lists are empty and the result has no substeps.
  auto [packets, candidates] = co_await provider_task_packet_candidate_pages(root, {"wiki/sources/"});
  std::vector<std::string> pages;
  // The choice rests on whether packets named pages, not on whether work remains: if every named
  // page is finished, pages stays empty and no defaults are made.
  if (!candidates.empty()) {
    pages = co_await provider_task_pages_needing_revision(root, candidates);
  } else {
    for (const std::string& packet : packets) {
      auto text = co_await platform::run_blocking([&] { return read_wiki_text_blocking(root, packet); });
      // Two packets with the same title give the same page, which is kept once. These default
      // pages do not pass through the revision check.
      if (text) append_unique(pages, provider_task_default_source_page_from_packet(packet, *text));
    }
  }
  // Cutting after the filter means finished pages take no place: of six named pages with two
  // finished, the other four all get a substep.
  if (pages.size() > kMaxMaterializePages) pages.resize(kMaxMaterializePages);
  std::vector<AdaptiveSubstepPayload> substeps;
  for (const std::string& page : pages) {
    // Each substep is told to read all the packets but to write one page, so spec, context and
    // packets are passed as copies and stay usable for the next turn.
    std::string prompt = co_await provider_task_materialize_substep_prompt(spec, context, packets, page);
    substeps.push_back(wiki_substep(provider_task_materialize_substep_title(page), std::move(prompt)));
  }
  co_return substeps;
}

}  // namespace job
