/*
 * Answers a request for one kind of resource with a list of URI summaries. The handler built by
 * create checks the kind, brings max_results into range and awaits the listing coroutine for that
 * kind. Files come from the glob_files tool, which is given the limit itself; skills, worktrees
 * and providers are loaded in full and then cut by limited. Errors thrown by a listing are caught
 * in the handler and become one error result, except for a cancellation, which is passed on.
 */
#include "tools/list_resources/list_resources.hpp"

#include <cmath>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "skills/loader.hpp"
#include "tools/arguments/arguments.hpp"
#include "tools/glob_files/glob_files.hpp"
#include "tools/resources/metadata.hpp"
#include "tools/resources/skills.hpp"
#include "trelmont/pathx/pathx.hpp"

// The results' JSON forms: members in write order.
namespace internal::jsonx {

namespace lr = tools::list_resources;

// The kind is written through KindForm, so a file shows as "File" in the result although the
// argument is spelled "file".
JSONX_RECORD_FORM(lr::ResourceSummary, field("uri", &R::uri),
                  field<tools::resources::KindForm>("kind", &R::kind), field("title", &R::title),
                  field("description", &R::description), field("metadata", &R::metadata));

JSONX_RECORD_FORM(lr::ListResourcesResult, field("resources", &R::resources),
                  field("total_resources", &R::total_resources), field("truncated", &R::truncated));

}  // namespace internal::jsonx

namespace tools::list_resources {

namespace json = platform::json;
using platform::Task;
using resources::strings;
using resources::wrapped;

namespace {

// Summarizes items from the front until the limit is reached, while the total still counts them
// all. Three items with a limit of 2 give two summaries, a total of 3 and truncated set.
// max_results must not be negative: the cast to size_t would turn it into a huge limit. The tool's
// handler passes at least 1.
template <class T, class F>
ListResourcesResult limited(const std::vector<T>& items, std::int32_t max_results, F summarize) {
  ListResourcesResult r;
  r.total_resources = static_cast<std::int32_t>(items.size());
  for (const auto& item : items) {
    if (r.resources.size() >= static_cast<std::size_t>(max_results)) break;
    r.resources.push_back(summarize(item));
  }
  r.truncated = r.resources.size() < items.size();
  return r;
}

}  // namespace

JSONX_RECORD_WRITERS(ResourceSummary, ListResourcesResult)

ResourceSummary file_resource_summary(const std::string& path) {
  return {"file://" + path, ResourceSummaryKind::File, path, "Workspace file resource",
          json::object{{"path", path}}};
}

ResourceSummary skill_resource_summary(const skills::Skill& s) {
  json::object meta;
  meta["location"] = s.location;
  meta["allowed_tools"] = strings(s.allowed_tools);
  // An absent value is written as null, so the member is there in either case.
  meta["metadata"] = s.metadata ? json::value(json::array{*s.metadata}) : json::value(nullptr);
  return {"skill://" + s.name, ResourceSummaryKind::Skill, s.name, s.description, std::move(meta)};
}

ResourceSummary worktree_resource_summary(const internal::worktree::WorktreeHandle& h) {
  // The metadata is the handle's own JSON form, unlike the skill and provider summaries, which
  // pick their members here.
  return {"worktree://" + h.task_key, ResourceSummaryKind::Worktree, h.task_key, "Managed git worktree",
          h.to_json()};
}

ResourceSummary provider_resource_summary(const internal::resource_providers::RegisteredResourceProvider& p) {
  json::object meta;
  meta["name"] = p.name;
  meta["kind"] = p.kind;
  meta["endpoint"] = wrapped(p.endpoint);
  meta["docs_uri"] = wrapped(p.docs_uri);
  meta["capabilities"] = strings(p.capabilities);
  meta["metadata"] = p.metadata;
  return {"provider://" + p.name, ResourceSummaryKind::Provider, p.title, p.description, std::move(meta)};
}

Task<ListResourcesResult> list_file_resources(std::string root, std::string path, std::string pattern,
                                              std::int32_t max_results, bool include_hidden) {
  // The search goes through the glob tool's JSON arguments, so these names must match its
  // parameters. Ignore rules are fixed to on; a caller can only choose about hidden files.
  json::object args;
  args["path"] = path;
  args["pattern"] = pattern;
  args["max_results"] = max_results;
  args["respect_gitignore"] = true;
  args["include_hidden"] = include_hidden;
  auto r = co_await glob_files::create(root).call(json::value(std::move(args)));
  // The glob tool reports failure as a value. Throwing it here lets the handler treat it like the
  // errors of the other listings.
  if (!r.ok()) throw platform::Failure(r.message());
  // Matches are relative to the listed directory; the URIs name them relative to the root (or absolutely
  // when the directory was given so), so read_resource resolves each back to the same file.
  std::string prefix = path == "." || path.empty() ? "" : path;
  ListResourcesResult out;
  // With path "docs", the match "sub/b.md" becomes "docs/sub/b.md"; with "." or an empty path,
  // matches are used unchanged.
  for (const auto& m : r.value().matches)
    out.resources.push_back(file_resource_summary(prefix.empty() ? m : trelmont::pathx::join(prefix, m)));
  // The limit went into the glob call, so the total and the flag are taken from its result and not
  // counted from the matches here.
  out.total_resources = r.value().total_matches;
  out.truncated = r.value().truncated;
  co_return out;
}

Task<ListResourcesResult> list_skill_resources(std::string root, std::optional<std::string> home,
                                               std::int32_t max_results) {
  auto loader = co_await resources::loaded_skills(std::move(root), std::move(home), "list-resources");
  // Copied into a vector because limited takes one; the loader stays alive until the coroutine
  // ends.
  std::vector<skills::Skill> skills(loader->skills().begin(), loader->skills().end());
  co_return limited(skills, max_results, skill_resource_summary);
}

Task<ListResourcesResult> list_worktree_resources(std::string root, std::optional<std::string> base_dir,
                                                  std::int32_t max_results) {
  auto listing = co_await internal::worktree::list_worktrees(root, base_dir);
  co_return limited(listing.worktrees, max_results, worktree_resource_summary);
}

Task<ListResourcesResult> list_provider_resources(std::string root, std::optional<std::string> home,
                                                  std::int32_t max_results) {
  auto providers = co_await internal::resource_providers::load_resource_providers(root, home);
  co_return limited(providers, max_results, provider_resource_summary);
}

tool::Tool<ListResourcesResult> create(std::string root, std::optional<std::string> home) {
  json::object kind;
  kind["type"] = "string";
  // These spellings must agree with the handler's checks below, which compare exactly.
  kind["enum"] = json::array{"file", "skill", "worktree", "provider"};
  kind["description"] = "Resource kind to list";
  json::object max = arguments::property("integer", "Maximum resources to return");
  // The schema only states the minimum; the handler itself raises smaller numbers to 1.
  max["minimum"] = 1;
  json::object props;
  props["kind"] = std::move(kind);
  props["path"] = arguments::property("string", "Base path for file resources");
  props["pattern"] = arguments::property("string", "Glob pattern for file resources");
  props["max_results"] = std::move(max);
  props["include_hidden"] =
      arguments::property("boolean", "Whether hidden files should be included for file resources");
  props["base_dir"] = arguments::property("string", "Optional explicit worktree base directory");
  // Only "kind" is required, since the handler has a fallback for each of the others.
  json::object schema = arguments::object_schema(std::move(props), json::array{"kind"});
  using Result = tool::ToolResult<ListResourcesResult>;
  return tool::Tool<ListResourcesResult>::create(
      "List typed runtime resources. Supported kinds: files, skills, worktrees, and providers.",
      "list_resources", std::move(schema),
      [root = std::move(root), home = std::move(home)](json::value args) -> Task<Result> {
        auto k = arguments::text(args, "kind");
        if (!k) co_return Result::error("Error: 'kind' parameter is required");
        // Stays in force when max_results is missing or not a number, so the string "5" also means
        // 100.
        std::int32_t max_results = 100;
        if (const auto* m = arguments::member(args, "max_results"); m && json::is_number(*m)) {
          double d = json::as_double(*m);
          // Fractions are cut and the range is tested before the cast, because converting a double
          // that does not fit an int32 is undefined. So 2.9 gives 2, 0.5 and -3 give 1, NaN gives
          // 1, and 3e9 gives INT32_MAX.
          double t = std::isnan(d) ? 1 : std::trunc(d);
          max_results = t >= 2147483647.0 ? INT32_MAX : t < 1 ? 1 : static_cast<std::int32_t>(t);
        }
        // Refused before the try block, so this message goes out without the "Error listing
        // resources" prefix. "File" is refused, as case counts.
        if (*k != "file" && *k != "skill" && *k != "worktree" && *k != "provider")
          co_return Result::error("Error: unsupported resource kind '" + *k + "'");
        std::string failure;
        try {
          if (*k == "file") {
            // Only a JSON true turns hidden files on; a string such as "yes" counts as false.
            const auto* hidden = arguments::member(args, "include_hidden");
            co_return Result(co_await list_file_resources(root, arguments::text(args, "path").value_or("."),
                                                          arguments::text(args, "pattern").value_or("**/*"),
                                                          max_results,
                                                          hidden && hidden->is_bool() && hidden->get_bool()));
          }
          if (*k == "skill") co_return Result(co_await list_skill_resources(root, home, max_results));
          if (*k == "worktree")
            co_return Result(
                co_await list_worktree_resources(root, arguments::text(args, "base_dir"), max_results));
          // The check above leaves only "provider" at this point.
          co_return Result(co_await list_provider_resources(root, home, max_results));
        } catch (const std::exception& e) {
          // Has to run first, or a cancelled call would end as an ordinary error result.
          tool::rethrow_if_cancelled();
          failure = platform::error_text(e);
        }
        co_return Result::error("Error listing resources: " + failure);
      });
}

}  // namespace tools::list_resources
