/*
 * Serves the read_resource tool: a URI is split into a scheme and a payload, and the scheme picks
 * one of four readers, for files, skills, worktrees and providers. The readers return the same
 * result type, with a text for the model, the canonical URI and metadata particular to the kind.
 * They report trouble by throwing, and the tool's handler turns that into an error answer, so a
 * new reader needs no error handling of its own. Only file and skill texts are shortened to
 * `max_chars`, which is counted in UTF-16 units.
 */
#include "tools/read_resource/read_resource.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "internal/resource_providers/registry.hpp"
#include "internal/worktree/worktree.hpp"
#include "platform/text/utf.hpp"
#include "skills/loader.hpp"
#include "tools/arguments/arguments.hpp"
#include "tools/resources/metadata.hpp"
#include "tools/resources/skills.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/confine.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

// The results' JSON forms: members in write order.
namespace internal::jsonx {

JSONX_RECORD_FORM(tools::read_resource::ReadResourceResult, field("uri", &R::uri),
                  field("resolved_uri", &R::resolved_uri),
                  field<tools::resources::KindForm>("kind", &R::kind), field("text", &R::text),
                  field("truncated", &R::truncated), field("content_type", &R::content_type),
                  field("metadata", &R::metadata));

}  // namespace internal::jsonx

namespace tools::read_resource {

namespace json = platform::json;
using platform::Task;
using resources::strings;
using resources::wrapped;

namespace {

// Never fails: an absent or non-numeric value gives 20000, and a number is brought into the range
// 100 to INT32_MAX. So 150.9 becomes 150, while 99.9, -5 and NaN become 100. The limits are tested
// before the cast because converting a double that does not fit an integer is undefined behaviour.
std::int32_t read_max_chars(const json::value& args) {
  const auto* v = arguments::member(args, "max_chars");
  if (!v || !json::is_number(*v)) return 20000;
  double d = json::as_double(*v);
  if (std::isnan(d) || d <= -2147483648.0) return 100;
  if (d >= 2147483647.0) return INT32_MAX;
  auto n = static_cast<std::int32_t>(std::trunc(d));
  return n < 100 ? 100 : n;
}

// The text of the regular file `path` below `root` that an answer of `max_chars` UTF-16 units can show,
// opened beneath the root without blocking: what is no regular file, or holds more than the resource bound,
// is refused at once, before anything is read. A UTF-16 unit takes at most three bytes, so a longer file is
// read only that far and a little beyond (past a sequence cut at the end), which still says the answer is
// cut.
std::string read_resource_text(const std::string& root, const std::string& path, std::int32_t max_chars) {
  namespace fsx = trelmont::fsx;
  std::optional<std::string> relative = fsx::Beneath::relative_to(root, path);
  if (!relative) throw platform::Failure("File resource is outside the root: " + path);
  struct stat st{};
  fsx::File file = fsx::Beneath(root).open_regular(*relative, fsx::bounds::kResourceFileBytes, &st);
  // Widened before multiplying, as three times a large `max_chars` does not fit in 32 bits. For
  // 20000 units this is 60004 bytes. If the text is all three-byte characters, that holds 20001
  // whole ones and one stray byte, so one unit more than allowed remains and the caller still sees
  // that the text must be cut.
  const std::uint64_t wanted = 3 * static_cast<std::uint64_t>(max_chars) + 4;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string bytes = fsx::read_descriptor_prefix(file.fd(), path, std::min(size, wanted));
  // Applies only when the file goes on after the bytes read, where a split character is the result
  // of stopping early. When the file was read to its end, an incomplete last character is part of
  // its content and is left for the strict decoding.
  if (size > bytes.size()) bytes.resize(platform::utf::whole_characters_end(bytes));
  return platform::utf::decode_strict(bytes);
}

}  // namespace

json::value ReadResourceResult::to_json() const { return internal::jsonx::write_record(*this); }

ResourceUri parse_resource_uri(const std::string& uri) {
  using C = ResourceUri::Case;
  struct Scheme {
    const char* prefix;
    C kind;
    const char* empty_message;
    bool trimmed;
  };
  for (const Scheme& s :
       {Scheme{"file://", C::File, "file:// URI must include a path", false},
        Scheme{"skill://", C::Skill, "skill:// URI must include a skill name", true},
        Scheme{"worktree://", C::Worktree, "worktree:// URI must include a worktree key", true},
        Scheme{"provider://", C::Provider, "provider:// URI must include a provider name", true}}) {
    std::string_view p = s.prefix;
    if (uri.compare(0, p.size(), p) != 0) continue;
    std::string payload = uri.substr(p.size());
    if (platform::utf::trimmed(payload).empty()) throw platform::Failure(s.empty_message);
    return {s.kind, s.trimmed ? platform::utf::trimmed(payload) : payload};
  }
  throw platform::Failure(
      "Unsupported resource URI. Expected file://, skill://, worktree://, or provider://");
}

std::string resolve_file_resource(const std::string& root, const std::string& path) {
  std::string joined = trelmont::pathx::is_absolute(path) ? path : trelmont::pathx::join(root, path);
  return trelmont::pathx::resolve(joined);
}

// A text of exactly `max_chars` units is returned unchanged, outer whitespace included. A longer
// one is cut and then trimmed, so it can end up shorter than the limit; the flag, not the length,
// tells that something is missing. `max_chars` must not be negative, because the cast would make
// it a huge limit; read_max_chars guarantees at least 100.
std::pair<std::string, bool> truncate_resource_text(const std::string& text, std::int32_t max_chars) {
  if (platform::utf::utf16_length(text) <= static_cast<std::size_t>(max_chars)) return {text, false};
  return {platform::utf::trimmed(platform::utf::truncate_utf16(text, static_cast<std::size_t>(max_chars))),
          true};
}

// Resolves the path, confines it, and only then asks whether it exists and reads it. With that
// order a path outside the root is answered as outside, whether or not there is a file. The
// strings are taken by value so that the coroutine owns them while it is suspended.
Task<ReadResourceResult> read_file_resource(std::string root, std::string uri, std::string path,
                                            std::int32_t max_chars) {
  std::string resolved = resolve_file_resource(root, path);
  // File resources stay inside the root (symbolic links included), and the product's credentials are never
  // served, even when the root is the home they live in.
  std::string root_abs = trelmont::pathx::resolve(root);
  // The comparison of the path texts comes first and spares the second check, which has to be
  // awaited, when the text alone already leads outside.
  if (!trelmont::fsx::is_within_text(root_abs, resolved) ||
      !co_await trelmont::fsx::stays_within(root_abs, resolved))
    throw platform::Failure("File resource is outside the root: " + path);
  std::string credentials = trelmont::ostrane::product_artifact(
      trelmont::ostrane::suite_root_for_workspace_root(root_abs), "tarnwick", "credentials");
  // Covers the credentials path and what lies below it. The message is the one for paths outside
  // the root, so it does not mention credentials.
  if (trelmont::fsx::is_within_text(credentials, resolved))
    throw platform::Failure("File resource is outside the root: " + path);
  if (!co_await trelmont::fsx::exists(resolved))
    throw platform::Failure("File resource does not exist: " + resolved);
  // File access may block, so it runs through run_blocking. Capturing by reference is fine here:
  // the locals live in this coroutine, which waits for the lambda to finish.
  std::string content =
      co_await platform::run_blocking([&] { return read_resource_text(root_abs, resolved, max_chars); });
  auto [text, truncated] = truncate_resource_text(content, max_chars);
  co_return ReadResourceResult{uri,
                               "file://" + resolved,
                               ResourceKind::File,
                               text,
                               truncated,
                               "text/plain",
                               json::object{{"path", resolved}}};
}

// Looks the name up among the loaded skills, then reads the skill's file from its location, so the
// text is what the file holds at the time of the call. Unlike a file resource, the file is read
// whole within its size bound before the text is shortened.
Task<ReadResourceResult> read_skill_resource(std::string root, std::optional<std::string> home,
                                             std::string uri, std::string name, std::int32_t max_chars) {
  auto loader = co_await resources::loaded_skills(std::move(root), std::move(home), "read-resource");
  // A pointer obtained through `loader`, which therefore has to stay in scope until the last use
  // of `skill` below.
  const skills::Skill* skill = loader->skills().find(name);
  if (!skill) throw platform::Failure("Skill resource not found: " + name);
  std::string content = trelmont::fsx::as_text(
      co_await trelmont::fsx::read_product_file(skill->location, trelmont::fsx::bounds::kSkillFileBytes));
  auto [text, truncated] = truncate_resource_text(content, max_chars);
  json::object meta;
  meta["name"] = skill->name;
  meta["description"] = skill->description;
  meta["location"] = skill->location;
  meta["allowed_tools"] = strings(skill->allowed_tools);
  // An optional value is written as an array of one element, or as null when absent, so metadata
  // that is present but empty can still be told from none.
  meta["metadata"] = skill->metadata ? json::value(json::array{*skill->metadata}) : json::value(nullptr);
  co_return ReadResourceResult{uri,       "skill://" + skill->name, ResourceKind::Skill, text,
                               truncated, "text/markdown",          std::move(meta)};
}

// Takes no `max_chars`: the text is four short labelled lines, and the result is always marked as
// not truncated.
Task<ReadResourceResult> read_worktree_resource(std::string root, std::string uri, std::string key) {
  std::optional<internal::worktree::WorktreeListing> listing;
  // A failure of the listing itself is caught here to give it its own prefix, which sets it apart
  // from a key that was not found. `listing` may be used only after this check.
  if (auto failure = co_await platform::failure_of(internal::worktree::list_worktrees(root), listing))
    throw platform::Failure("failed to list worktrees: " + platform::error_text(failure));
  for (const auto& h : listing->worktrees) {
    // Keys are compared exactly, and the first match in listing order is returned.
    if (h.task_key != key) continue;
    std::string text = "Worktree: " + h.task_key + "\nPath: " + h.path + "\nBranch: " + h.branch_name +
                       "\nRepo root: " + h.repo_root;
    co_return ReadResourceResult{
        uri, "worktree://" + h.task_key, ResourceKind::Worktree, text, false, "text/plain", h.to_json()};
  }
  throw platform::Failure("Worktree resource not found: " + key);
}

// Describes a registered provider; its endpoint is only printed, not contacted. The text is for
// reading and leaves out what is empty, while the metadata keeps a fixed set of keys.
Task<ReadResourceResult> read_provider_resource(std::string root, std::optional<std::string> home,
                                                std::string uri, std::string name) {
  auto p = co_await internal::resource_providers::find_resource_provider(root, name, home);
  if (!p) throw platform::Failure("Provider resource not found: " + name);
  std::string text = "Provider: " + p->title + "\nName: " + p->name + "\nKind: " + p->kind +
                     "\nDescription: " + p->description;
  // Trimming serves only the test for blank; the value is added as it was given. A blank endpoint
  // is missing from the text but is still passed on in the metadata below.
  if (p->endpoint && !platform::utf::trimmed(*p->endpoint).empty()) text += "\nEndpoint: " + *p->endpoint;
  if (p->docs_uri && !platform::utf::trimmed(*p->docs_uri).empty()) text += "\nDocs: " + *p->docs_uri;
  if (!p->capabilities.empty()) {
    text += "\nCapabilities: ";
    // The separator goes before each entry except the first, so two capabilities read "a, b".
    for (std::size_t i = 0; i < p->capabilities.size(); ++i) text += (i ? ", " : "") + p->capabilities[i];
  }
  json::object meta;
  meta["name"] = p->name;
  meta["title"] = p->title;
  meta["description"] = p->description;
  meta["kind"] = p->kind;
  meta["endpoint"] = wrapped(p->endpoint);
  meta["docs_uri"] = wrapped(p->docs_uri);
  meta["capabilities"] = strings(p->capabilities);
  meta["metadata"] = p->metadata;
  co_return ReadResourceResult{uri,   "provider://" + p->name, ResourceKind::Provider, text,
                               false, "application/json",      std::move(meta)};
}

// Builds the schema and a handler that owns copies of `root` and `home`, so the tool does not
// depend on the caller's strings.
tool::Tool<ReadResourceResult> create(std::string root, std::optional<std::string> home) {
  json::object max_prop = arguments::property("integer", "Maximum number of characters to return");
  // The minimum is advice to the model. The handler does not refuse a smaller number but raises
  // it, so 50 is treated as 100.
  max_prop["minimum"] = 100;
  json::object props;
  props["uri"] = arguments::property("string",
                                     "Resource URI such as file://notes.txt, skill://job-planning, "
                                     "worktree://review-docs, or provider://slides-main");
  props["max_chars"] = std::move(max_prop);
  json::object schema = arguments::object_schema(std::move(props), json::array{"uri"});
  using Result = tool::ToolResult<ReadResourceResult>;
  return tool::Tool<ReadResourceResult>::create(
      "Read a typed runtime resource by URI. Supported schemes: file://, skill://, worktree://, and "
      "provider://.",
      "read_resource", std::move(schema),
      [root = std::move(root), home = std::move(home)](json::value args) -> Task<Result> {
        std::optional<std::string> uri_arg = arguments::text(args, "uri");
        // Answered before anything is parsed, and without the "Error reading resource" prefix used
        // for later failures.
        if (!uri_arg) co_return Result::error("Error: 'uri' parameter is required");
        std::string uri = std::move(*uri_arg);
        std::int32_t max_chars = read_max_chars(args);
        std::string failure;
        try {
          ResourceUri parsed = parse_resource_uri(uri);
          // Each kind that parse_resource_uri produces returns from inside the switch, so the
          // error answer at the end is reached by way of the handler below.
          switch (parsed.kind) {
            case ResourceUri::Case::File:
              co_return Result(co_await read_file_resource(root, uri, parsed.payload, max_chars));
            case ResourceUri::Case::Skill:
              co_return Result(co_await read_skill_resource(root, home, uri, parsed.payload, max_chars));
            case ResourceUri::Case::Worktree:
              co_return Result(co_await read_worktree_resource(root, uri, parsed.payload));
            case ResourceUri::Case::Provider:
              co_return Result(co_await read_provider_resource(root, home, uri, parsed.payload));
          }
        } catch (const std::exception& e) {
          // Comes first, so that a cancelled call ends as cancelled and is not reported to the
          // model as a failed read.
          tool::rethrow_if_cancelled();
          failure = platform::error_text(e);
        }
        co_return Result::error("Error reading resource: " + failure);
      });
}

}  // namespace tools::read_resource
