/*
 * Prepares the research files of a "bootstrap_gather" task and reports which of the required ones
 * exist. provider_task_write_research_dossier_if_needed drives it: it reads the request and hint
 * files of the workspace, gathers local and web notes into a DossierInputs, renders six Markdown
 * files from that and writes those that are missing. The list from
 * provider_task_required_research_artifacts ties the parts together, since the writer picks its
 * paths by index and the checks for existing and missing files walk the same list. The result
 * builders then turn those findings into a completed or a blocked result.
 */
#include "job/research/dossier.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "job/analysis/text.hpp"
#include "job/memory/service.hpp"
#include "job/metadata.hpp"
#include "job/provider_task/text.hpp"
#include "job/quietly.hpp"
#include "job/research/dossier_notes.hpp"
#include "job/research/wiki_plan_sources.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;

namespace {

constexpr std::uint32_t kFileMode = 0644;
// Used wherever a question would otherwise come out empty, so the question file has text under its
// heading.
constexpr std::string_view kFallbackQuestion =
    "Produce source-backed research coverage with explicit evidence and known gaps.";
// These are searched for in lower-cased text, so a marker with a capital letter would not match.
constexpr std::array<std::string_view, 3> kContractMarkers = {
    "raw/bootstrap/research-question.md", "raw/bootstrap/evidence-matrix.md", "web-first-research"};

// Lets " Bootstrap_Gather " count as "bootstrap_gather".
std::string normalized_kind(std::string_view kind) { return lower_ascii(trim_job_text(kind)); }

// The text of the packet file `relative` of the workspace, opened beneath the root at the moment it is read
// (read_wiki_text_blocking): a link out, a FIFO, a file too large or not UTF-8 gives "".
Task<std::string> read_beneath_or_empty(std::string root, std::string relative) {
  // The lambda borrows root and relative; they are by-value parameters, so the coroutine frame
  // keeps them while the blocking read runs.
  std::optional<std::string> text =
      co_await platform::run_blocking([&] { return read_wiki_text_blocking(root, relative); });
  // An unreadable file looks like an empty one to the caller: its sections have no items and show
  // up as "- none".
  co_return text ? std::move(*text) : std::string();
}

// Writes the file unless something exists at its path, whoever wrote it. Atomic replace: a reader never
// sees a part of the content. Beneath the workspace, which may be a project checkout: a folder or file on
// the way that a clone carries as a link out of it is never followed (EXDEV, "Invalid cross-device link",
// names the file then), so nothing is written outside.
Task<void> write_if_missing(std::string root, std::string relative, std::string content) {
  // A second run fills in just the files that are absent and leaves edited ones alone. No
  // exception is caught here, so a failed write ends the building of the dossier.
  co_await platform::run_blocking_void([&] {
    const trelmont::fsx::Beneath beneath(root);
    if (beneath.exists(relative)) return;
    beneath.replace_file(relative, content, kFileMode, false);
  });
}

// For "W2: page" this gives "W2". Without a colon find returns npos and the whole note serves as
// the id.
std::string source_id(const std::string& note) { return note.substr(0, note.find(':')); }

// A "|" would end the table cell early, so "a|b" becomes "a/b". The note is taken by value, which
// leaves the original unchanged for the other files.
std::string matrix_cell(std::string note) {
  std::replace(note.begin(), note.end(), '|', '/');
  return note;
}

// Has to be filled completely before the first file is rendered, because the renderers only read
// it and several of them share the same lists.
struct DossierInputs {
  std::string title, topic, question;
  std::vector<std::string> queries, urls, targets, local_notes, web_notes;
};

// The materialization targets stand as success criteria here and come back as the next step in the
// synthesis brief.
std::string research_question_file(const DossierInputs& in) {
  return join_lines({"# Research Question", "", "Task: " + in.title, "", "Question:", in.question, "",
                     "Success criteria:", provider_task_markdown_list(in.targets)});
}

// Requested queries and URLs are listed apart from the evidence gathered, so a request that
// brought nothing stays visible.
std::string search_log_file(const DossierInputs& in) {
  return join_lines(
      {"# Search Log", "",
       "Web queries requested by the provider packet:", provider_task_markdown_list(in.queries), "",
       "High-signal URLs requested by the provider packet:", provider_task_markdown_list(in.urls), "",
       "Web evidence gathered by provider tools:", provider_task_markdown_list(in.web_notes), "",
       "Local source aliases inspected before launching model substeps:",
       provider_task_markdown_list(in.local_notes), "",
       std::string(
           "Note: this bootstrap file records the executable search plan, local inspection state, and any "
           "web-source limitations exposed by the provider runtime.")});
}

// A case-sensitive substring match that keeps the order. The status words have to agree with the
// ones in the local notes, or the lists below come out empty.
std::vector<std::string> notes_containing(const std::vector<std::string>& notes, std::string_view marker) {
  std::vector<std::string> out;
  for (const auto& note : notes)
    if (note.find(marker) != std::string::npos) out.push_back(note);
  return out;
}

// A local note with neither status appears in neither list here; local-sources.md still shows it,
// since that file is not filtered.
std::string source_screen_file(const DossierInputs& in) {
  return join_lines(
      {"# Source Screen", "", "Included local candidates:",
       provider_task_markdown_list(notes_containing(in.local_notes, "status=included")), "",
       "Blocked local candidates:",
       provider_task_markdown_list(notes_containing(in.local_notes, "status=blocked")), "",
       "Fetched web evidence and explicit web blockers:", provider_task_markdown_list(in.web_notes), "",
       std::string("Screening rule: candidate inventories are not durable source coverage until a follow-up "
                   "materialization pass digests inspected evidence with provenance.")});
}

std::string local_sources_file(const DossierInputs& in) {
  return join_lines({"# Local Sources", "", "Mounted source manifest: `mounted-sources/MANIFEST.md`", "",
                     provider_task_markdown_list(in.local_notes)});
}

// One row per note, local ones first. "W1: a|b" becomes a row with "W1" in the first cell and "W1:
// a/b" in the second. Without notes the header and divider remain as an empty table.
std::string evidence_matrix_file(const DossierInputs& in) {
  std::vector<std::string> lines = {"# Evidence Matrix", "",
                                    "| Source ID | Evidence | Confidence | Gap or contradiction |",
                                    "| --- | --- | --- | --- |"};
  for (const auto& note : in.local_notes)
    lines.push_back("| " + source_id(note) + " | " + matrix_cell(note) +
                    " | Medium | Needs human/model synthesis before durable ontology promotion. |");
  for (const auto& note : in.web_notes)
    lines.push_back("| " + source_id(note) + " | " + matrix_cell(note) +
                    " | Medium | Web evidence captured by provider tool path or explicit tool blocker. |");
  return join_lines(lines);
}

std::string synthesis_brief_file(const DossierInputs& in) {
  // Uses the same status text as the source screen, so the brief points there exactly when that
  // file lists a blocked candidate.
  bool blocked = !notes_containing(in.local_notes, "status=blocked").empty();
  return join_lines(
      {"# Synthesis Brief", "", "Topic: " + in.topic, "", "Verified findings:",
       "- " + in.topic +
           " local source hints were mounted and inspected through workspace aliases where available.",
       "", "Web verification status:",
       in.web_notes.empty()
           ? "- No web queries or high-signal URLs were provided by the packet."
           : "- Web search/fetch results or explicit web-access blockers are recorded with "
             "W-source IDs in `search-log.md`, `source-screen.md`, and `evidence-matrix.md`.",
       "", "Blockers:",
       blocked ? "- One or more local source aliases were missing or unreadable; see `source-screen.md`."
               : "- none detected during local preflight.",
       "", "Next materialization:", provider_task_markdown_list(in.targets)});
}

// The text after the first `marker` and before its second occurrence.
std::string_view between_markers(std::string_view line, std::string_view marker) {
  // The line must contain the marker: find would otherwise return npos and the sum would wrap
  // round. The caller checks this first.
  std::string_view rest = line.substr(line.find(marker) + marker.size());
  auto second = rest.find(marker);
  return second == std::string_view::npos ? rest : rest.substr(0, second);
}

}  // namespace

// The kind has to match in full after trimming and lower-casing; a longer kind that merely
// contains it does not count.
bool provider_task_research_dossier_needed(const ProviderTaskSpec& spec) {
  return normalized_kind(spec.kind) == "bootstrap_gather";
}

// The same condition as for building the dossier: other kinds of task cannot be completed from
// these files.
bool provider_task_can_complete_from_research_artifacts(const ProviderTaskSpec& spec) {
  return provider_task_research_dossier_needed(spec);
}

bool provider_task_research_contract_requested(const ProviderTaskSpec& spec,
                                               const ProviderTaskWorkerContext& context) {
  // The views borrow from spec and context, which outlive this call; nothing is copied until a
  // text is lower-cased.
  std::vector<std::string_view> texts = {spec.title, spec.prompt, spec.kind, context.prompt};
  texts.insert(texts.end(), context.output_contract.begin(), context.output_contract.end());
  texts.insert(texts.end(), context.skill_paths.begin(), context.skill_paths.end());
  // One marker in one text is enough, in any letter case: an output contract entry naming
  // RAW/Bootstrap/Evidence-Matrix.md asks for the research contract.
  return std::any_of(texts.begin(), texts.end(), [](std::string_view text) {
    std::string lowered = lower_ascii(text);
    return std::any_of(kContractMarkers.begin(), kContractMarkers.end(),
                       [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
  });
}

const std::vector<std::string>& provider_task_required_research_artifacts() {
  // The order matters: the writer takes entries 0 to 5 by index, so a path inserted or moved here
  // would put content into the wrong file. The last one, deep-report.md, is not written by this
  // code and has to come from elsewhere. The list is built once and lives as long as the program.
  static const std::vector<std::string> paths = {
      "raw/bootstrap/research-question.md", "raw/bootstrap/search-log.md",
      "raw/bootstrap/source-screen.md",     "raw/bootstrap/local-sources.md",
      "raw/bootstrap/evidence-matrix.md",   "raw/bootstrap/synthesis-brief.md",
      "raw/bootstrap/deep-report.md"};
  return paths;
}

// Asks only whether something exists at each path; the content is not looked at. The answer keeps
// the order of the required list.
Task<std::vector<std::string>> provider_task_existing_research_artifacts(std::string workspace_root) {
  std::vector<std::string> existing;
  for (const std::string& path : provider_task_required_research_artifacts())
    if (co_await trelmont::fsx::exists_quietly(trelmont::pathx::join(workspace_root, path)))
      existing.push_back(path);
  co_return existing;
}

// Compares the relative paths as text, so existing must hold them exactly as the required list
// spells them, not joined to a root.
std::vector<std::string> provider_task_missing_research_artifacts(const std::vector<std::string>& existing) {
  std::vector<std::string> missing;
  for (const std::string& path : provider_task_required_research_artifacts())
    if (std::find(existing.begin(), existing.end(), path) == existing.end()) missing.push_back(path);
  return missing;
}

// Does not check completeness itself: the caller has to know that nothing is missing, since the
// summary says "Completed" whatever the count is.
ProviderTaskResult provider_task_research_artifact_result(const ProviderTaskSpec& spec,
                                                          const std::vector<std::string>& existing) {
  ProviderTaskResult result;
  result.task_id = provider_task_result_task_id(spec);
  result.summary =
      "Completed " + spec.title + " from research bootstrap dossier: " + std::to_string(existing.size()) +
      " required raw artifact(s) present. Pagrel owns durable wiki materialization from this envelope.";
  result.artifacts = existing;
  return result;
}

ProviderTaskResult provider_task_missing_research_artifact_result(const ProviderTaskSpec& spec,
                                                                  const std::vector<std::string>& existing,
                                                                  const std::vector<std::string>& missing) {
  std::string missing_text;
  // The comma goes before an entry once there is text, so two paths give "a, b" without one left
  // at the end.
  for (const auto& path : missing) missing_text += (missing_text.empty() ? "" : ", ") + path;
  if (missing.empty()) missing_text = "none";
  ProviderTaskResult result;
  result.task_id = provider_task_result_task_id(spec);
  result.summary =
      "Blocked " + spec.title +
      ": model-authored research dossier is incomplete. Missing required raw artifact(s): " + missing_text +
      ".";
  // The files that do exist are still named, so a blocked result also shows the work already done.
  result.artifacts = existing;
  // The gap is recorded as a memory candidate as well as in the summary, with the same list of
  // missing paths.
  ProviderTaskMemoryCandidate blocker;
  blocker.kind = "blocker";
  blocker.title = "Incomplete model-authored research dossier";
  blocker.detail =
      "The provider/model did not produce all required raw/bootstrap research artifacts. Missing: " +
      missing_text +
      ". Re-run the bounded research-report skill path instead of accepting deterministic fallback "
      "content.";
  result.memory_candidates.push_back(std::move(blocker));
  // Set without a condition: a result built here always asks for review.
  result.requires_review = true;
  return result;
}

std::string provider_task_markdown_list(const std::vector<std::string>& items) {
  if (items.empty()) return "- none";
  std::string out;
  // The line break belongs to the prefix of later items, so the text has none at its end: a and b
  // give "- a", a line break, "- b".
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "\n- " : "- ") + items[i];
  return out;
}

// Collects the bullets below one "## " heading, whose name is matched without regard to case. A
// "### " line is no such heading, so it neither ends the section nor adds an item, and the bullets
// after it still count.
std::vector<std::string> provider_task_markdown_bullet_section(std::string_view text,
                                                               std::string_view heading) {
  const std::string wanted = lower_ascii(trim_job_text(heading));
  std::vector<std::string> items;
  bool inside = false;
  for (std::string_view line : trimmed_lines(text)) {
    if (line.starts_with("## ")) {
      std::string name = lower_ascii(trim_job_text(line.substr(3)));
      // Leaving the wanted section ends the scan, so a further section of the same name later in
      // the text is not read.
      if (inside && name != wanted) break;
      inside = name == wanted;
      continue;
    }
    // Prose and bullets written with "*" are passed over.
    if (!inside || !line.starts_with("- ")) continue;
    std::string_view item = trim_job_text(line.substr(2));
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

std::string provider_task_research_topic(const ProviderTaskWorkerContext& context) {
  // The task id stands in when the book id is blank.
  std::string_view taken = trim_job_text(context.book_id).empty() ? context.task_id : context.book_id;
  // The 9 is the length of "research-": "research-reef" gives "reef", and "research-" alone leaves
  // nothing, so the fixed topic is used.
  if (taken.starts_with("research-")) taken.remove_prefix(9);
  taken = trim_job_text(taken);
  return taken.empty() ? "research topic" : std::string(taken);
}

// Tries the sources in order: the first request line with a question marker, the prompt, the first
// three lines of the request that are not blank, and the fixed text. A marker with nothing after
// it does not move on to the prompt; it ends in the fixed text.
std::string provider_task_research_question_summary(std::string_view request_text, std::string_view prompt) {
  for (std::string_view line : trimmed_lines(request_text)) {
    if (line.find("Research question:") == std::string_view::npos) continue;
    // The longer marker is tried first because a line may repeat it. In "- Research question: A -
    // Research question: B" it leaves "A", while the shorter one would leave "A -" with the dash
    // of the second bullet.
    std::string_view clause = line.find("- Research question:") != std::string_view::npos
                                  ? between_markers(line, "- Research question:")
                                  : between_markers(line, "Research question:");
    return provider_task_trim_research_clause(trim_job_text(clause));
  }
  if (!trim_job_text(prompt).empty()) return std::string(trim_job_text(prompt));
  if (!trim_job_text(request_text).empty()) return provider_task_first_nonblank_lines(request_text, 3);
  return std::string(kFallbackQuestion);
}

std::string provider_task_trim_research_clause(std::string_view clause) {
  std::string_view rest = trim_job_text(clause);
  // Each search runs on what the cuts before it left, so the earliest directive wins whatever its
  // place in this list: "Why? - Mode: x - Quality bar: y" is cut to "Why? - Mode: x" and then to
  // "Why?".
  for (std::string_view directive : {" - Quality bar:", " - Required durable outputs:",
                                     " - Required raw outputs:", " - Output contract:", " - Mode:"}) {
    if (auto at = rest.find(directive); at != std::string_view::npos)
      rest = trim_job_text(rest.substr(0, at));
  }
  return rest.empty() ? std::string(kFallbackQuestion) : std::string(rest);
}

Task<std::vector<std::string>> provider_task_write_research_dossier_if_needed(
    ProviderTaskSpec spec, ProviderTaskWorkerContext context, WebResearchTools web) {
  const std::string root = context.workspace_root;
  // Both the kind and the contract have to ask for a dossier; otherwise this writes nothing and
  // just reports the files already there.
  if (!provider_task_research_dossier_needed(spec) ||
      !provider_task_research_contract_requested(spec, context))
    co_return co_await provider_task_existing_research_artifacts(root);
  std::vector<std::string> existing = co_await provider_task_existing_research_artifacts(root);
  // Needs all seven files. The six written below are not enough, so until deep-report.md exists a
  // further call reads the hints and gathers the notes again, though it overwrites nothing.
  if (existing.size() == provider_task_required_research_artifacts().size()) co_return existing;

  // A directory that is really missing makes the first write fail.
  (void)co_await make_directory_beneath_quietly(root, "raw/bootstrap");
  // Either file may be absent; the empty text then leads to empty lists and a question taken from
  // the prompt or the fixed text.
  std::string request = co_await read_beneath_or_empty(root, "raw/bootstrap/RESEARCH_REQUEST.md");
  std::string hints = co_await read_beneath_or_empty(root, "raw/bootstrap/SOURCE_HINTS.md");

  DossierInputs in;
  in.title = spec.title;
  // The section names are a contract with SOURCE_HINTS.md: a heading spelled differently gives an
  // empty list, not an error.
  in.queries = provider_task_markdown_bullet_section(hints, "Web Search First");
  in.urls = provider_task_markdown_bullet_section(hints, "High-Signal URLs");
  std::vector<std::string> local_paths =
      provider_task_markdown_bullet_section(hints, "Local Repository Follow-Up");
  // The paths are needed only here and can be moved. Queries and URLs stay in the inputs below
  // because the search log prints them as well.
  in.local_notes = co_await provider_task_local_source_notes(root, std::move(local_paths));
  in.web_notes = co_await provider_task_web_source_notes(in.queries, in.urls, web);
  in.topic = provider_task_research_topic(context);
  in.targets = provider_task_markdown_bullet_section(hints, "Materialization Target");
  in.question = provider_task_research_question_summary(request, context.prompt);

  // Writing starts once the notes are gathered, so an error while gathering leaves no half-filled
  // dossier behind.
  const auto& files = provider_task_required_research_artifacts();
  co_await write_if_missing(root, files[0], research_question_file(in));
  co_await write_if_missing(root, files[1], search_log_file(in));
  co_await write_if_missing(root, files[2], source_screen_file(in));
  co_await write_if_missing(root, files[3], local_sources_file(in));
  co_await write_if_missing(root, files[4], evidence_matrix_file(in));
  co_await write_if_missing(root, files[5], synthesis_brief_file(in));
  // Looks at the disk again instead of counting the writes, so files that others put there in the
  // meantime are included.
  co_return co_await provider_task_existing_research_artifacts(root);
}

}  // namespace job
