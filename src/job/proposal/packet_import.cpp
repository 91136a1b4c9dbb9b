// Importing an external proposal packet as a draft proposal, optionally confirmed and executed in process.
#include <climits>
#include <cstdlib>

#include "job/app/app.hpp"
#include "job/app/profiles.hpp"
#include "job/planner/planner.hpp"
#include "job/proposal/identity.hpp"
#include "job/proposal/plan.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

namespace json = boost::json;
using platform::Task;

JobProposal proposal_with_external_packet(std::string id, const ExternalProposalPacket& packet,
                                          std::string_view packet_path, JobTime now) {
  auto draft = draft_job_proposal(std::move(id), packet.request_text, now, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt);
  if (packet.title) draft.title = *packet.title;
  draft.summary = external_proposal_packet_summary(packet);
  draft.suggested_family = packet.profile;
  json::value metadata =
      merge_json_metadata(draft.profile_metadata, external_packet_runtime_profile_metadata(packet));
  metadata = merge_json_metadata(metadata, external_proposal_packet_metadata(packet, packet_path));
  draft.profile_metadata =
      merge_job_intake_metadata(metadata, json::value(external_packet_job_intake(packet, packet_path)));
  draft.tags.push_back(packet.profile);
  for (const auto& tag : packet.tags) draft.tags.push_back(tag);
  return draft;
}

namespace {

// Whether `path` (absolute, normalised) lies inside `root`: lexically, and after resolving the longest
// existing prefix of each with realpath, so a symbolic link inside the root cannot lead out of it.
bool inside_root_blocking(const std::string& path, const std::string& root) {
  auto within = [](const std::string& p, const std::string& r) {
    return p == r ||
           (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (r == "/" || p[r.size()] == '/'));
  };
  if (!within(path, root)) return false;
  auto real_prefix = [](std::string p) -> std::optional<std::string> {
    std::string rest;
    while (true) {
      std::array<char, PATH_MAX> buffer{};
      if (::realpath(p.c_str(), buffer.data())) return trelmont::pathx::join(buffer.data(), rest);
      if (p == "/" || p.empty() || p == ".") return std::nullopt;
      auto name = std::string(trelmont::pathx::basename(p));
      rest = rest.empty() ? name : name + "/" + rest;
      p = trelmont::pathx::dirname(p);
    }
  };
  auto real_root = real_prefix(root);
  auto real_path = real_prefix(path);
  if (!real_root || !real_path) return true;  // nothing of either exists: the lexical check stands
  return within(*real_path, *real_root);
}

// The context pages, skill paths, source path and source page of a packet, each resolved against `root`.
std::vector<std::string> packet_paths(const ExternalProposalPacket& packet,
                                      const std::optional<std::string>& root) {
  std::vector<std::string> paths = resolve_packet_paths(root, packet.context_pages);
  for (auto& path : resolve_packet_paths(root, packet.skill_paths)) paths.push_back(std::move(path));
  if (packet.source_path) paths.push_back(resolve_packet_path(root, *packet.source_path));
  if (packet.source_page) paths.push_back(resolve_packet_path(root, *packet.source_page));
  return paths;
}

// The first of `paths` outside `root`, as a refusal text; a relative path is taken relative to `base`
// (the process's working directory when it is empty).
Task<std::optional<std::string>> first_outside(std::vector<std::string> paths, std::string root,
                                               std::string base = {}) {
  auto absolute_root = trelmont::pathx::normalize(trelmont::pathx::resolve(root));
  for (const auto& path : paths) {
    auto absolute = trelmont::pathx::normalize(trelmont::pathx::resolve(
        base.empty() || trelmont::pathx::is_absolute(path) ? path : trelmont::pathx::join(base, path)));
    bool inside =
        co_await platform::run_blocking([&] { return inside_root_blocking(absolute, absolute_root); });
    if (!inside)
      co_return "External proposal packet path " + path + " lies outside its workspace root " + root;
  }
  co_return std::nullopt;
}

// The first resolved context page, skill path, source path or source page outside the packet's workspace
// root, or outside the importing command's workspace, as a refusal text. The packet's own root comes from
// where the packet lies and what its source path says, so it cannot be all that confines it: every path,
// resolved as the imported proposal records it (one that stays relative is read in the workspace, where
// the job runs), lies inside the workspace too.
Task<std::optional<std::string>> path_outside_workspace_root(ExternalProposalPacket packet,
                                                             std::string packet_path, std::string workspace) {
  auto root = external_packet_workspace_root(packet, packet_path);
  // A packet that names no workspace root is confined to its own directory.
  auto own_root =
      root ? *root
           : trelmont::pathx::dirname(trelmont::pathx::normalize(trelmont::pathx::resolve(packet_path)));
  if (auto outside = co_await first_outside(packet_paths(packet, own_root), own_root)) co_return outside;
  co_return co_await first_outside(packet_paths(packet, root), workspace, workspace);
}

}  // namespace

Task<OrText<ExternalProposalImportResult>> GatewayJobApp::import_external_proposal_packet_file(
    std::string packet_path, bool confirm, std::optional<ChildRunExecutor> child_run_executor,
    std::optional<AnalysisExecutor> analysis_executor) {
  std::string text;
  try {
    text = trelmont::fsx::as_text(
        co_await trelmont::fsx::read_record_file(packet_path, trelmont::fsx::bounds::kJobFileBytes));
  } catch (const std::exception& e) {
    co_return OrText<ExternalProposalImportResult>::refused("Failed to read external proposal packet " +
                                                            packet_path + ": " + platform::error_text(e));
  }
  auto packet = parse_external_proposal_packet_text(text);
  if (!packet.ok()) co_return OrText<ExternalProposalImportResult>::refused(packet.text());
  co_return co_await import_external_proposal_packet(std::move(packet.value()), std::move(packet_path),
                                                     confirm, std::move(child_run_executor),
                                                     std::move(analysis_executor));
}

Task<OrText<ExternalProposalImportResult>> GatewayJobApp::import_external_proposal_packet(
    ExternalProposalPacket packet, std::string packet_path, bool confirm,
    std::optional<ChildRunExecutor> child_run_executor, std::optional<AnalysisExecutor> analysis_executor) {
  using Result = OrText<ExternalProposalImportResult>;
  auto profile = co_await load_job_profile(workspace_root(), packet.profile);
  // The refusal names the file the profiles were looked for in: the configured workspace's, which need
  // not be the working folder.
  if (!profile)
    co_return Result::refused("Unknown external proposal profile: " + packet.profile + ". Configure it in " +
                              job_profile_config_path_candidates(workspace_root()).front() +
                              " before import.");
  if (auto outside = co_await path_outside_workspace_root(packet, packet_path, cwd))
    co_return Result::refused(*outside);

  JobTime id_time = now();
  auto seed = next_id();
  auto id = human_readable_proposal_id(packet.request_text, id_time, seed);
  auto draft = proposal_with_external_packet(std::move(id), packet, packet_path, now());
  std::string family = profile->family.empty() ? profile->id : profile->family;
  draft = co_await apply_named_job_profile(std::move(draft), workspace_root(), workspace_root(), family);
  if (packet.output_contract.is_string())
    draft.profile_metadata = merge_json_metadata(draft.profile_metadata,
                                                 json::object{{"output_contract", packet.output_contract}});
  for (auto& step : draft.steps)
    step.metadata = external_packet_step_metadata(step.metadata, packet, packet_path);
  auto& store = state.runtime.store;
  draft = co_await store.save_new_job_proposal(std::move(draft));
  if (!confirm) co_return ExternalProposalImportResult{std::move(draft), std::nullopt};

  auto confirmed = co_await confirm_proposal_and_execute(draft, draft.id, std::move(child_run_executor),
                                                         std::move(analysis_executor));
  if (!confirmed.ok()) co_return Result::refused(confirmed.text());
  auto stored = store.get_job_proposal(draft.id);
  co_return ExternalProposalImportResult{stored ? *stored : draft, std::move(confirmed.value())};
}

}  // namespace job
