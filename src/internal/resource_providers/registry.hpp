#pragma once
// Resource providers: named outside services or tools declared in JSON manifests ("resource-providers.json",
// "providers.json") in the ".ostrane" directories of a root's chain (and optionally a home), merged into one
// ordered list. Nothing is cached; the manifests are read afresh on every call. A project's manifest is read
// through the walk of its folders (trelmont::fsx::read_product_file): a file or folder a clone carries as a
// link, or a folder of another user on a shared parent, is passed over.

#include <optional>
#include <string>
#include <vector>

#include "internal/jsonx/jsonx.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace internal::resource_providers {

struct RegisteredResourceProvider {
  std::string name, title, description, kind;
  std::optional<std::string> endpoint, docs_uri;
  std::vector<std::string> capabilities;
  platform::json::value metadata;

  // The defaults (title = name, kind "generic", empty capabilities and metadata object) and trimming applied.
  static RegisteredResourceProvider make(std::string name, std::optional<std::string> title = std::nullopt,
                                         std::optional<std::string> description = std::nullopt,
                                         std::optional<std::string> kind = std::nullopt,
                                         std::optional<std::string> endpoint = std::nullopt,
                                         std::optional<std::string> docs_uri = std::nullopt,
                                         std::optional<std::vector<std::string>> capabilities = std::nullopt,
                                         std::optional<platform::json::value> metadata = std::nullopt);
  // Raises platform::json::DecodeError ("expected object", "field 'name' is required", the string/array
  // texts).
  static RegisteredResourceProvider from_json(const platform::json::value& v, const jsonx::Path& path);
};

std::vector<std::string> provider_manifest_candidates(const std::string& root,
                                                      const std::optional<std::string>& home);
void push_provider_manifest_candidate(std::vector<std::string>& list, const std::string& path);
// Raises platform::Failure "invalid provider manifest <path>: ..." or "invalid provider entry in <path>:
// ...".
std::vector<RegisteredResourceProvider> parse_provider_manifest(const std::string& path,
                                                                const std::string& text);
// Never fails: unreadable or invalid manifests are skipped.
platform::Task<std::vector<RegisteredResourceProvider>> load_resource_providers(
    std::string root, std::optional<std::string> home);
platform::Task<std::optional<RegisteredResourceProvider>> find_resource_provider(
    std::string root, std::string name, std::optional<std::string> home);

}  // namespace internal::resource_providers
