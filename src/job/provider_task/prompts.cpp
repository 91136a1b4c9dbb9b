/*
 * Assembles the system prompt and the task prompt for a provider task out of the request, the task
 * spec and the worker context. Long free text such as the goal, the task prompt and the memory
 * summary is trimmed and cut to fixed lengths, while the bullet lists are not cut here. Skill
 * bodies are the one part read from disk: each file is opened confined to the workspace, and
 * together they share one budget for the section. A file that is missing, outside or unreadable is
 * noted or skipped, and the rest of the prompt is still built.
 */
#include "job/provider_task/prompts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "job/analysis/contracts.hpp"
#include "job/analysis/text.hpp"
#include "job/metadata.hpp"
#include "job/provider_task/result.hpp"
#include "job/provider_task/text.hpp"
#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

namespace {

using platform::Task;
namespace utf = platform::utf;

// The limits count UTF-16 units, so a character outside the basic plane counts as two. The
// truncation marker is added on top of a limit, not taken out of it.
constexpr std::size_t kGoalLimit = 600;
constexpr std::size_t kTaskPromptLimit = 1400;
constexpr std::size_t kMemorySummaryLimit = 800;
constexpr std::size_t kExcerptLimit = 1200;
constexpr std::size_t kSkillBodyLimit = 3000;
// Shared by the skill bodies of a section, their markers included but headings not. Four bodies
// cut at 3000 use it up: the fourth gets only what the earlier markers left over, and a fifth
// finds the budget spent.
constexpr std::size_t kSkillSectionLimit = 12000;
// Larger skill files are not read at all: only the first few thousand characters reach the prompt.

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && utf::is_blank_char(text.back())) text.remove_suffix(1);
  return text;
}

// One matching phrase is enough, and the match is exact in case. A prompt that matches is left out
// whole, so general agent instructions do not compete with the JSON-only contract.
bool generic_agent_prompt(std::string_view text) {
  return text.find("You are a highly skilled software developer") != std::string_view::npos ||
         text.find("<execute_command/>") != std::string_view::npos ||
         text.find("<todo/>") != std::string_view::npos;
}

// The same rule load_provider_task_work uses; the two must agree, or the prompt would name another
// goal than the one the batch was loaded for.
std::string goal_of(const AnalysisRequest& request) {
  return metadata_string_value(request.metadata, "extension_goal").value_or(request.step_prompt);
}

// A skill file named by a packet, as the run reads it.
struct SkillFile {
  // Unreadable is the default, so the empty braces returned by read_skill_file mean that state.
  enum State { Read, Missing, Outside, Unreadable } state = Unreadable;
  std::string text;
};

// Reads the skill file at `absolute` confined to the workspace at the moment it is read: opened beneath the
// workspace's directory with no link leading out, so a file swapped for a link to elsewhere after the
// packet's paths were checked is refused instead of read. Blocking.
SkillFile read_skill_file(const std::string& workspace_root, const std::string& absolute) {
  const std::string root = trelmont::pathx::normalize(trelmont::pathx::resolve(workspace_root));
  try {
    std::string bytes = trelmont::fsx::read_regular_beneath(
        root, trelmont::pathx::normalize(trelmont::pathx::resolve(absolute)),
        trelmont::fsx::bounds::kSkillFileBytes);
    return {SkillFile::Read, trelmont::fsx::as_text(std::move(bytes))};
  } catch (const platform::OsError& e) {
    // Asked before the error codes, so that a refusal for leaving the workspace is not reported as
    // a missing file.
    if (trelmont::fsx::is_outside(e)) return {SkillFile::Outside, {}};
    if (e.code() == ENOENT || e.code() == ENOTDIR) return {SkillFile::Missing, {}};
    trelmont::fsx::bounds::warn_if_refused(absolute, e);
    return {};
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string compact_provider_prompt_text(std::string_view text, std::size_t limit) {
  auto trimmed = utf::trim_blanks(text);
  if (trimmed.empty()) return {};
  // A text of exactly limit units stays whole. A longer one is cut first and then loses the blanks
  // the cut left at its end, so the marker follows a visible character; the result can exceed
  // limit by the marker's length.
  if (utf::utf16_length(trimmed) <= limit) return std::string(trimmed);
  return std::string(trim_end(utf::truncate_utf16(trimmed, limit))) +
         std::string(kProviderPromptTruncationMarker);
}

std::string provider_task_tool_availability_section(const AnalysisRequest& request) {
  if (!request.enable_tools)
    return "Runtime tool availability:\n- tool execution is disabled for this provider task\n- web_search is "
           "unavailable\n- web_fetch is unavailable";
  AnalysisToolContract contract = request.tool_contract;
  contract.todo = false;
  std::vector<std::string> names;
  for (const auto& name : enabled_tool_names(contract)) names.push_back("- " + name);
  std::vector<std::string> lines{"Runtime tool availability:",
                                 names.empty() ? "- none" : join_texts(names, "\n")};
  // Both web tools get a line whether enabled or not: the model is told to write down a blocker,
  // where the list alone would merely leave the tool out.
  lines.emplace_back(request.tool_contract.web_search
                         ? "- web_search is available"
                         : "- web_search is unavailable; write an explicit blocker if the provider contract "
                           "requires web search");
  lines.emplace_back(request.tool_contract.web_fetch ? "- web_fetch is available"
                                                     : "- web_fetch is unavailable; write an explicit "
                                                       "blocker if the provider contract requires web fetch");
  return join_texts(lines, "\n");
}

std::string provider_task_system_prompt(const AnalysisRequest& request, const ProviderTaskSpec& spec,
                                        const ProviderTaskWorkerContext& context) {
  // Stays empty when the request has no instruction of its own or a generic one. The empty
  // paragraph is then removed below, since joining it would leave blank lines at the end.
  std::string extra;
  auto instruction = utf::trim_blanks(request.system_prompt);
  if (!instruction.empty() && !generic_agent_prompt(instruction))
    extra = "Additional runtime instruction:\n" + std::string(instruction);
  std::vector<std::string> paragraphs{
      "You are executing a domain-local extension task.",
      "The loaded `provider-task-execution` skill defines the execution method.",
      "Return strict JSON only matching this shape:",
      std::string(kProviderTaskResultShape),
      "Use task_id = " + provider_task_result_task_id(spec) + ".",
      "Do not wrap the JSON in markdown fences.",
      "Output contract from the harness:",
      join_bullets(context.output_contract),
      provider_task_tool_availability_section(request),
      "Execution discipline:",
      "- Treat `Relevant Pages` and `Available Skill Files` as the primary working set.",
      "- Read concrete candidate files directly before using broad repo-wide search tools.",
      "- Only use broad search to fill a named gap after the primary working set is exhausted.",
      std::string(
          "- Ignore generated or dependency trees such as `.git`, `.ostrane`, `.tmp`, `.rozadeps`, `_build`, "
          "`node_modules`, `dist`, and temporary output directories unless the task explicitly requires "
          "them."),
      std::string("- For bootstrap gather work, produce at least one `raw/bootstrap/*` artifact before "
                  "claiming durable "
                  "wiki revision success."),
      std::move(extra)};
  std::erase_if(paragraphs, [](const std::string& p) { return utf::is_blank(p); });
  return join_texts(paragraphs, "\n\n");
}

std::optional<std::string> provider_task_request_excerpt(const AnalysisRequest& request,
                                                         std::string_view goal) {
  if (utf::is_blank(request.prompt)) return std::nullopt;
  auto excerpt = compact_provider_prompt_text(request.prompt, kExcerptLimit);
  // Both sides are compacted with the same limit, so a prompt that repeats the goal apart from
  // outer blanks adds no excerpt; two long texts that differ only after 1200 units also count as
  // equal.
  if (excerpt == compact_provider_prompt_text(goal, kExcerptLimit)) return std::nullopt;
  return excerpt;
}

std::string provider_task_skill_path_absolute(std::string_view workspace_root, std::string_view path) {
  auto trimmed = utf::trim_blanks(path);
  // Whether the resulting path lies inside the workspace is not decided here but later, when the
  // file is opened.
  if (trelmont::pathx::is_absolute(trimmed)) return trelmont::pathx::normalize(trimmed);
  return trelmont::pathx::join(workspace_root, trimmed);
}

Task<std::string> provider_task_loaded_skill_section(ProviderTaskWorkerContext context) {
  if (context.skill_paths.empty()) co_return "Loaded provider skill bodies:\n- none";
  std::vector<std::string> parts{"Loaded provider skill bodies:"};
  std::size_t used = 0;
  for (const auto& path : context.skill_paths) {
    // Tested before the read, so no file is opened once the budget is spent, and the subtraction
    // below cannot wrap around because used is smaller than the limit there.
    if (used >= kSkillSectionLimit) {
      parts.emplace_back("- additional skill bodies omitted by Tarnwick runtime budget");
      break;
    }
    auto absolute = provider_task_skill_path_absolute(context.workspace_root, path);
    SkillFile file =
        co_await platform::run_blocking([&] { return read_skill_file(context.workspace_root, absolute); });
    if (file.state == SkillFile::Missing) {
      parts.push_back("## " + path + "\n\n_unavailable at " + absolute + "_");
      continue;
    }
    if (file.state == SkillFile::Outside) {
      // The user is told too, in the line every file passed over gets; the model reads why it is missing.
      trelmont::fsx::bounds::warn_passed_over(absolute, "outside the workspace " + context.workspace_root);
      parts.push_back("## " + path + "\n\n_External proposal packet path " + path +
                      " lies outside its workspace root " + context.workspace_root + "_");
      continue;
    }
    // An unreadable file leaves no trace in the prompt, unlike a missing or outside one.
    if (file.state != SkillFile::Read) continue;
    std::string body(utf::trim_blanks(file.text));
    // With 11000 units used, a body of 2500 gets min(3000, 1000) = 1000 and is cut there.
    std::size_t budget = std::min(kSkillBodyLimit, kSkillSectionLimit - used);
    if (utf::utf16_length(body) > budget)
      body = std::string(utf::truncate_utf16(body, budget)) + std::string(kProviderPromptTruncationMarker);
    used += utf::utf16_length(body);
    parts.push_back("## " + path + "\n\n" + body);
  }
  co_return join_texts(parts, "\n\n");
}

Task<std::string> provider_task_contract_section(ProviderTaskWorkerContext context) {
  // Made before the next line moves context away.
  std::string bullets = join_bullets(context.output_contract);
  std::string skills = co_await provider_task_loaded_skill_section(std::move(context));
  co_return "Provider output contract:\n\n" + bullets + "\n\n" + skills;
}

Task<std::string> provider_task_prompt(AnalysisRequest request, ProviderTaskSpec spec,
                                       ProviderTaskWorkerContext context) {
  // The full goal is kept because the excerpt below is compared with it, while the prompt shows a
  // version cut to 600 units.
  std::string goal = goal_of(request);
  std::vector<std::string> lines{
      "Provider Scope: " + context.book_id,
      "Workspace: " + context.workspace_root,
      "Goal Summary: " + compact_provider_prompt_text(goal, kGoalLimit),
      "Task: " + spec.title,
      "Task Kind: " + spec.kind,
      "",
      "Task Prompt Summary:",
      compact_provider_prompt_text(context.prompt, kTaskPromptLimit),
      "",
      "Policy:",
      join_bullets(context.policy),
      "",
      "Routines:",
      join_bullets(context.routines),
      "",
      "Relevant Pages:",
      join_bullets(context.context_pages),
      "",
      "Active Memory:",
      join_bullets(context.active_memory),
      "",
      "User Memory:",
      join_bullets(context.user_memory),
      "",
      "Working Memory:",
      join_bullets(context.working_memory),
      "",
      "Memory Summary:",
      utf::is_blank(context.memory_summary)
          ? "none"
          : compact_provider_prompt_text(context.memory_summary, kMemorySummaryLimit)};
  if (!context.skill_paths.empty()) {
    lines.emplace_back("");
    lines.emplace_back("Available Skill Files:");
    lines.push_back(join_bullets(context.skill_paths));
    lines.emplace_back("");
    lines.push_back(co_await provider_task_loaded_skill_section(context));
  }
  if (auto excerpt = provider_task_request_excerpt(request, goal)) {
    lines.emplace_back("");
    lines.emplace_back("Original Tarnwick Request Excerpt:");
    lines.push_back(std::move(*excerpt));
  }
  // Joined with single newlines, so the empty entries above become the blank lines between
  // sections; they must not be filtered out as the system prompt does with its blank paragraphs.
  co_return join_texts(lines, "\n");
}

}  // namespace job
