#pragma once
// The records of the model configuration: configured providers (from providers files and the
// "models.providers" member of tarnwick.json), their models and prices, and where those files lie under a
// root.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"

namespace model {

using JsonPath = std::vector<platform::json::PathElement>;

struct CostConfig {
  std::optional<double> input;
  std::optional<double> output;
  std::optional<double> cacheRead;
  std::optional<double> cacheWrite;

  static CostConfig from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const CostConfig&, const CostConfig&) = default;
};

struct ModelConfig {
  std::string id;
  std::optional<std::string> name;
  std::optional<bool> reasoning;
  std::optional<std::vector<std::string>> input;
  std::optional<CostConfig> cost;
  std::optional<std::int32_t> contextWindow;
  std::optional<std::int32_t> maxTokens;

  static ModelConfig from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

struct ProviderConfig {
  std::optional<std::string> baseUrl;
  std::optional<std::string> api;
  std::vector<ModelConfig> models;
  std::optional<std::string> apiKey;  // secret: never logged or shown

  static ProviderConfig from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

// Provider name to configuration, ordered by first insertion of each name.
class ProviderMap {
 public:
  using Entry = std::pair<std::string, ProviderConfig>;
  const ProviderConfig* find(std::string_view name) const;
  // Replaces a same-named entry in place, else appends.
  void set(std::string name, ProviderConfig config);
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // A JSON object of provider name to ProviderConfig; "Map::from_json: expected object" otherwise.
  static ProviderMap from_json(const platform::json::value& v, const JsonPath& path = {});

 private:
  std::vector<Entry> entries_;
};

struct ProvidersFile {
  ProviderMap providers;
  static ProvidersFile from_json(const platform::json::value& v, const JsonPath& path = {});
};

// Copies every entry of `source` into `target`: a same-named provider is replaced whole and keeps its place.
void merge_providers(ProviderMap& target, const ProviderMap& source);

// Paths of one root's files: tarnwick.json, providers.json and models/models.json in the "tarnwick" product
// directory of the root's suite.
std::string tarnwick_root_config_path(std::string_view root);
std::string tarnwick_root_providers_path(std::string_view root);
std::string tarnwick_root_models_path(std::string_view root);
std::vector<std::string> tarnwick_config_paths(std::string_view root);
// The model list path, then the providers file path.
std::vector<std::string> tarnwick_models_paths(std::string_view root);

}  // namespace model
