/*
 * Builds the prompts and substeps for gathering bootstrap evidence, and reads the source hints
 * they share. A task with the research contract gets two slices made from one protocol text; other
 * gather tasks get lane prompts, for which the chunk and slug helpers divide the hints and name
 * the packets. The hints are read from the workspace again for each prompt, and existing absolute
 * paths are replaced by their mounted aliases before a model sees them.
 */
#include "job/research/wiki_plan_research.hpp"

#include <algorithm>
#include <utility>

#include "job/analysis/text.hpp"
#include "job/engine/source_mounts.hpp"
#include "job/paths.hpp"
#include "job/provider_task/prompts.hpp"
#include "job/research/dossier.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;

namespace {

// An empty input gives no bullet at all, unlike the dossier's markdown list, which shows `- none`.
std::string dash_lines(const std::vector<std::string>& items) {
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (const auto& item : items) lines.push_back("- " + item);
  return join_lines(lines);
}

}  // namespace

// Removes every `.md`, not just the ending: `a.md.b.md` becomes `a.b`. The search goes on from the
// place of the cut, so a match formed across it stays: `.m.mdd` becomes `.md`.
std::string without_md(std::string_view text) {
  std::string out(text);
  for (auto pos = out.find(".md"); pos != std::string::npos; pos = out.find(".md", pos)) out.erase(pos, 3);
  return out;
}

// Gives each step of the wiki plans the same kind, so builders supply just a title and a prompt.
AdaptiveSubstepPayload wiki_substep(std::string title, std::string prompt) {
  return AdaptiveSubstepPayload{std::move(title), std::move(prompt), std::string(kWikiSubstepKind)};
}

Task<std::vector<AdaptiveSubstepPayload>> provider_task_research_bootstrap_substeps(
    ProviderTaskSpec spec, ProviderTaskWorkerContext context) {
  // The empty list tells the gather plan to fall back to its lanes.
  if (!provider_task_research_contract_requested(spec, context))
    co_return std::vector<AdaptiveSubstepPayload>{};
  const auto& files = provider_task_required_research_artifacts();
  // The split relies on the order and size of the file set: the first six are the evidence files,
  // and index 6 is the deep report, which gets a slice of its own. The evidence slice comes first
  // because the report is written from what it screened.
  std::string evidence = co_await provider_task_research_protocol_prompt(
      spec, context,
      "Gather and screen sources, inspect mounted local evidence, and write the claim-level research "
      "envelope.",
      {files.begin(), files.begin() + 6});
  std::string report = co_await provider_task_research_protocol_prompt(
      spec, context,
      "Use the research-report skill to write the reader-facing deep research article from screened evidence "
      "and "
      "mounted sources.",
      {files[6]});
  co_return std::vector<AdaptiveSubstepPayload>{
      wiki_substep("Write research evidence packet", std::move(evidence)),
      wiki_substep("Write deep research report", std::move(report))};
}

Task<std::string> provider_task_research_protocol_prompt(ProviderTaskSpec spec,
                                                         ProviderTaskWorkerContext context, std::string goal,
                                                         std::vector<std::string> files) {
  // Read again for each slice, so both prompts follow the hints file as it is at the time.
  std::vector<std::string> hints = co_await provider_task_bootstrap_source_hints(context.workspace_root);
  std::string contract = co_await provider_task_contract_section(context);
  // The rules are the same for both slices; what varies is the title, goal, contract, aliases and
  // file list. The report slice therefore also carries the rules for the log, screen and matrix,
  // and the list under `Write or revise only these files` is what limits it.
  co_return join_lines({
      "Apply this bounded research dossier slice for provider task " + spec.title + ".",
      "",
      "Slice goal: " + goal,
      "",
      contract,
      "Read first:",
      "- raw/bootstrap/RESEARCH_REQUEST.md",
      "- raw/bootstrap/SOURCE_HINTS.md",
      "- mounted-sources/MANIFEST.md if present",
      provider_task_mounted_source_section(hints),
      "Use web_search before local-only conclusions when the runtime exposes it.",
      std::string(
          "Derive search queries from the domain concepts and decision gaps, not from project nicknames or "
          "generic "
          "title tokens. Prefer authoritative-publisher site queries and inspect beyond the first noisy "
          "result."),
      std::string(
          "If web_search or web_fetch is unavailable or fails, still write the required files and record the "
          "exact "
          "limitation."),
      "Write or revise only these files for this slice:",
      dash_lines(files),
      std::string(
          "The search log must include attempted web queries, selected or rejected URLs when available, and "
          "local "
          "path discovery state."),
      std::string("The source screen must classify web and local candidates as included, excluded, verified, "
                  "or blocked "
                  "with "
                  "reasons."),
      std::string("The local sources file must map original hint paths to mounted aliases and summarize "
                  "inspected local "
                  "evidence."),
      "Use source IDs such as W1/W2 for web evidence, L1/L2 for local evidence, and B1/B2 for blockers.",
      std::string("Every claim row in the evidence matrix must include source IDs, confidence, and a gap or "
                  "contradiction "
                  "note."),
      std::string(
          "The synthesis brief must separate verified findings, web verification status, contradictions, "
          "blockers, "
          "and next research."),
      std::string("Use file_write or patch_edit to create the requested files before finishing. A prose-only "
                  "answer is a "
                  "failure."),
      "List which durable wiki/source/entity/concept/synthesis pages should be materialized next.",
      "Do not materialize wiki/source/entity/concept pages in this slice; it prepares the handoff.",
  });
}

Task<std::string> provider_task_bootstrap_gather_prompt(ProviderTaskSpec spec,
                                                        ProviderTaskWorkerContext context,
                                                        std::vector<std::string> lane_hints,
                                                        std::string packet_path) {
  // These are all the hints, listed so that the model knows each alias, whereas `lane_hints` is
  // this lane's share and is what it is told to inspect first.
  std::vector<std::string> hints = co_await provider_task_bootstrap_source_hints(context.workspace_root);
  std::string contract = co_await provider_task_contract_section(context);
  co_return join_lines({
      "Apply one bounded gather slice of the provider task " + spec.title + ".",
      contract,
      "Read `mounted-sources/MANIFEST.md` if present, then inspect the listed mounted aliases.",
      provider_task_mounted_source_section(hints),
      "Inspect only these high-signal local files first:",
      dash_lines(lane_hints),
      "Write exactly one bootstrap packet at:",
      "- " + packet_path,
      "The packet must be durable markdown under `raw/bootstrap/` and include:",
      "- a short summary",
      "- evidence bullets with concrete source paths",
      "- at least one candidate durable source page under `wiki/sources/*.md`",
      std::string(
          "- any additional candidate durable pages such as `wiki/entities/*.md`, `wiki/concepts/*.md`, or "
          "`wiki/synthesis/*.md`"),
      "- explicit blockers or open gaps if the slice is weak",
      "Do not claim wiki coverage. This step only gathers evidence and writes the packet.",
  });
}

// Returns the bullets in file order. A hints file that is absent or refused gives the same empty
// list as one without the section, so callers need not tell these cases apart.
Task<std::vector<std::string>> provider_task_bootstrap_source_hints(std::string workspace_root) {
  const std::optional<std::string> text = co_await read_bootstrap_source_hints(workspace_root);
  if (!text) co_return std::vector<std::string>{};
  std::vector<std::string> hints;
  for (std::string& item : provider_task_markdown_bullet_section(*text, "Local Repository Follow-Up")) {
    // Only an absolute path can have a mounted alias; a relative one is shown as written.
    if (trelmont::pathx::is_absolute(item) && co_await trelmont::fsx::exists_quietly(item)) {
      // The alias is computed, not looked up, so it may name a mount that does not exist; the
      // prompts ask the model to check for that.
      hints.push_back(source_hint_mounted_relative_path(item));
    } else {
      // This also takes absolute paths that do not exist on this machine, which therefore stay
      // visible in the prompt in their original form.
      hints.push_back(std::move(item));
    }
  }
  co_return hints;
}

// Expects hints that already went through the alias step, and prints them unchanged, relative ones
// included.
std::string provider_task_mounted_source_section(const std::vector<std::string>& hints) {
  // Without hints the model is still pointed at the manifest, so that it does not report an
  // absolute path as out of reach too early.
  if (hints.empty())
    return join_lines(
        {"Mounted local source aliases:", "- none detected", "",
         "If `raw/bootstrap/SOURCE_HINTS.md` lists absolute paths, first check "
         "`mounted-sources/MANIFEST.md` for safe aliases before declaring those paths inaccessible."});
  // The manifest heads the list in every non-empty case, whether or not the file exists.
  std::vector<std::string> lines = {"Mounted local source aliases:", "- mounted-sources/MANIFEST.md"};
  for (const auto& hint : hints) lines.push_back("- " + hint);
  lines.emplace_back("");
  lines.emplace_back(
      "Use these mounted aliases instead of the original absolute hint paths. Treat an absolute path as "
      "blocked "
      "only after its mounted alias is missing or unreadable.");
  return join_lines(lines);
}

// For `docs/guide.md` and lane 1 the base name loses its ending and `guide` is made fit for a file
// name, giving `guide-lane-1` if it needs no change. The caller adds the folder and the `.md`.
std::string provider_task_bootstrap_packet_slug(std::string_view path, std::int64_t lane) {
  return safe_step_file_segment(without_md(trelmont::pathx::basename(path))) + "-lane-" +
         std::to_string(lane);
}

// Keeps the order and puts the remainder in a shorter last chunk: five items at size 2 give the
// ranges 0–2, 2–4 and 4–5, each end excluded. No chunk is ever empty, and an empty input gives no
// chunks.
std::vector<std::vector<std::string>> provider_task_chunk_strings(const std::vector<std::string>& items,
                                                                  std::int64_t size) {
  std::vector<std::vector<std::string>> chunks;
  // A size of zero would keep the loop below from advancing, and a negative one would become a
  // huge step when cast to unsigned.
  if (size <= 0) return chunks;
  auto step = static_cast<std::size_t>(size);
  for (std::size_t i = 0; i < items.size(); i += step) {
    auto end = std::min(items.size(), i + step);
    chunks.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                        items.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return chunks;
}

}  // namespace job
