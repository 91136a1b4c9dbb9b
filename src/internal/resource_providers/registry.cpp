/*
 * Gathers resource providers from JSON manifests located through an optional home directory and
 * through a root and its parents. The order of the candidate paths is the order of precedence:
 * manifests are read from the first to the last, and a later entry replaces an earlier one of the
 * same name. Missing or failing manifests are passed over while loading, although the parser
 * itself throws. Nothing is cached here, so a lookup by a non-blank name loads the manifests
 * again.
 */
#include "internal/resource_providers/registry.hpp"

#include <algorithm>
#include <unordered_map>

#include "platform/text/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace internal::resource_providers {

namespace json = platform::json;
using platform::Task;

namespace {

// The directory goes through suite_root_for_workspace_root first, so callers pass a plain
// directory, not a suite root.
std::string product_file(const std::string& dir, const char* name) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(dir),
                                             "tarnwick", name);
}

}  // namespace

// Trims the text fields and fills in what is absent: kind becomes "generic", metadata an empty
// object, while endpoint and docs_uri stay unset. A blank name is not refused here; it ends up
// empty and load_resource_providers drops the entry.
RegisteredResourceProvider RegisteredResourceProvider::make(
    std::string name, std::optional<std::string> title, std::optional<std::string> description,
    std::optional<std::string> kind, std::optional<std::string> endpoint, std::optional<std::string> docs_uri,
    std::optional<std::vector<std::string>> capabilities, std::optional<json::value> metadata) {
  RegisteredResourceProvider p;
  // The name stands in only for an absent title. A title made of spaces is present, so it is
  // trimmed to an empty string.
  p.title = platform::utf::trimmed(title.value_or(name));
  p.name = platform::utf::trimmed(name);
  p.description = platform::utf::trimmed(description.value_or(""));
  p.kind = platform::utf::trimmed(kind.value_or("generic"));
  if (endpoint) p.endpoint = platform::utf::trimmed(*endpoint);
  if (docs_uri) p.docs_uri = platform::utf::trimmed(*docs_uri);
  p.capabilities = capabilities.value_or(std::vector<std::string>{});
  p.metadata = metadata ? *metadata : json::value(json::object());
  return p;
}

RegisteredResourceProvider RegisteredResourceProvider::from_json(const json::value& v,
                                                                 const jsonx::Path& path) {
  jsonx::Object o = jsonx::as_object(v, path);
  auto name = o.required<std::string>("name", path);
  auto title = o.optional<std::string>("title", path);
  auto description = o.optional<std::string>("description", path);
  auto kind = o.optional<std::string>("kind", path);
  auto endpoint = o.optional<std::string>("endpoint", path);
  auto docs_uri = o.optional<std::string>("docs_uri", path);
  auto capabilities = o.optional<std::vector<std::string>>("capabilities", path);
  std::optional<json::value> metadata;
  // A null counts as absent, so make stores an empty object instead of null.
  if (const auto* m = o.get("metadata"); m && !m->is_null()) metadata = *m;
  return make(name, title, description, kind, endpoint, docs_uri, capabilities, metadata);
}

// Compares normalized paths, and a repeated path keeps its first place. This affects precedence:
// when a step for a parent directory yields a path already added for home, that path stays early
// and later manifests override it.
void push_provider_manifest_candidate(std::vector<std::string>& list, const std::string& path) {
  std::string normalized = trelmont::pathx::normalize(path);
  if (std::find(list.begin(), list.end(), normalized) == list.end()) list.push_back(normalized);
}

std::vector<std::string> provider_manifest_candidates(const std::string& root,
                                                      const std::optional<std::string>& home) {
  std::vector<std::string> out;
  if (home) {
    push_provider_manifest_candidate(out, product_file(*home, "resource-providers.json"));
    push_provider_manifest_candidate(out, product_file(*home, "providers.json"));
  }
  std::vector<std::string> chain{trelmont::pathx::normalize(root)};
  while (true) {
    // Walks upward until a directory is its own parent. An empty parent is read as ".", so a
    // relative root also reaches a fixed point and the loop ends.
    std::string up = trelmont::pathx::dirname(chain.back());
    if (up.empty()) up = ".";
    if (up == chain.back()) break;
    chain.push_back(up);
  }
  // Going backwards puts the outermost directory first: for root "/a/b" the order is "/", "/a",
  // "/a/b", which lets the nearest manifests win.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    push_provider_manifest_candidate(out, trelmont::pathx::join(*it, ".ostrane/resource-providers.json"));
    push_provider_manifest_candidate(out, product_file(*it, "resource-providers.json"));
    push_provider_manifest_candidate(out, product_file(*it, "providers.json"));
  }
  return out;
}

// Takes either a bare array or an object with a "providers" array. One bad entry fails the whole
// text, so no partial list is returned.
std::vector<RegisteredResourceProvider> parse_provider_manifest(const std::string& path,
                                                                const std::string& text) {
  json::value v;
  try {
    v = json::parse_settings(text);
  } catch (const json::ParseError& e) {
    throw platform::Failure("invalid provider manifest " + path + ": " + e.text());
  }
  // Points into v, which must therefore outlive the loop below. It stays null for any other shape,
  // including an object whose "providers" is not an array.
  const json::array* entries = nullptr;
  if (const auto* o = v.if_object()) {
    if (const auto* p = o->if_contains("providers"); p && p->is_array()) entries = &p->get_array();
  } else if (v.is_array()) {
    entries = &v.get_array();
  }
  if (!entries)
    throw platform::Failure("invalid provider manifest " + path +
                            ": expected array or {\"providers\": [...] }");
  std::vector<RegisteredResourceProvider> out;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    try {
      out.push_back(RegisteredResourceProvider::from_json((*entries)[i], jsonx::Path{i}));
    } catch (const json::DecodeError& e) {
      throw platform::Failure("invalid provider entry in " + path + ": " + e.decode_text());
    }
  }
  return out;
}

// The parameters are taken by value because a coroutine can outlive the caller's arguments once it
// suspends.
Task<std::vector<RegisteredResourceProvider>> load_resource_providers(std::string root,
                                                                      std::optional<std::string> home) {
  // The hash map has no useful order, so this list remembers when a name was first seen. If one
  // manifest gives "a" and "b" and a later one gives "a", the result is the later "a", then "b".
  std::vector<std::string> order;
  std::unordered_map<std::string, RegisteredResourceProvider> table;
  for (const auto& path : provider_manifest_candidates(root, home)) {
    std::vector<RegisteredResourceProvider> entries;
    // Stays false when the file does not exist, which is neither a failure nor a reason to warn.
    bool read = false;
    if (auto failure = co_await platform::failure_of([&]() -> Task<void> {
          if (!co_await trelmont::fsx::exists(path)) co_return;
          entries = parse_provider_manifest(
              path, platform::utf::decode_strict(co_await trelmont::fsx::read_product_file(
                        path, trelmont::fsx::bounds::kSettingsFileBytes)));
          read = true;
        })) {
      // A manifest that is no regular file or is past its bound (a planted FIFO, a link to a device, a
      // sparse file) is named once and passed over, as every other refused optional file is.
      try {
        // Rethrowing recovers the type of the stored exception; the handlers swallow it, so the
        // remaining manifests are still read.
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        trelmont::fsx::bounds::warn_if_refused(path, e);
      } catch (...) {
        // ignored: a failure of another kind leaves the manifest out, as before
      }
      continue;
    }
    if (!read) continue;
    for (auto& e : entries) {
      if (e.name.empty()) continue;
      if (!table.count(e.name)) order.push_back(e.name);
      // Replaces the entry whole: fields missing from the later one are not filled from the
      // earlier one.
      table.insert_or_assign(e.name, std::move(e));
    }
  }
  std::vector<RegisteredResourceProvider> out;
  for (const auto& n : order) out.push_back(table.at(n));
  co_return out;
}

Task<std::optional<RegisteredResourceProvider>> find_resource_provider(std::string root, std::string name,
                                                                       std::optional<std::string> home) {
  // Stored names are already trimmed, so the wanted one must be too. The match is exact and
  // case-sensitive, and a blank name returns before any manifest is read.
  std::string wanted = platform::utf::trimmed(name);
  if (wanted.empty()) co_return std::nullopt;
  for (auto& p : co_await load_resource_providers(root, home))
    if (p.name == wanted) co_return p;
  co_return std::nullopt;
}

}  // namespace internal::resource_providers
