/*
 * Decodes the providers JSON into typed configuration and names the files it can come from.
 * Decoding runs downward from ProvidersFile through ProviderMap, ProviderConfig and ModelConfig to
 * CostConfig, and each level hands the next a JsonPath, so that an error tells where in the
 * document it arose. The first bad value throws a DecodeError and nothing partial is returned;
 * members that are not known are ignored. Decoded maps can then be combined with merge_providers,
 * where the source replaces providers of the same name.
 */
#include "model/config.hpp"

#include <cmath>
#include <limits>

#include "trelmont/fsx/fsx.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace model {

namespace pj = platform::json;

namespace {

// Works on a copy, so sibling members can each extend the same parent path without seeing one
// another's elements.
JsonPath extended(const JsonPath& path, pj::PathElement element) {
  JsonPath p = path;
  p.push_back(std::move(element));
  return p;
}

// The result refers into v and is valid only as long as v is.
const pj::object& object_or(const pj::value& v, const JsonPath& path, std::string_view message) {
  if (!v.is_object()) throw pj::DecodeError(std::string(message), path);
  return v.get_object();
}

std::string read_string(const pj::value& v, const JsonPath& path) {
  if (!v.is_string()) throw pj::DecodeError(std::string(pj::kExpectedString), path);
  return std::string(v.get_string());
}

bool read_bool(const pj::value& v, const JsonPath& path) {
  if (!v.is_bool()) throw pj::DecodeError("Bool::from_json: expected boolean", path);
  return v.get_bool();
}

// A JSON number truncated toward zero; outside the signed 32-bit range fails.
std::int32_t read_int32(const pj::value& v, const JsonPath& path) {
  if (!pj::is_number(v)) throw pj::DecodeError("Int::from_json: expected number", path);
  // A JSON number arrives as a signed integer, an unsigned integer or a double, and each form
  // needs its own range check before it is narrowed.
  if (v.is_int64()) {
    auto i = v.get_int64();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
      throw pj::DecodeError("Int::from_json: overflow", path);
    return static_cast<std::int32_t>(i);
  }
  // An unsigned value cannot be below the range, so only the upper bound is tested, in unsigned
  // arithmetic to avoid a mixed-sign comparison.
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      throw pj::DecodeError("Int::from_json: overflow", path);
    return static_cast<std::int32_t>(v.get_uint64());
  }
  // Truncation comes before the range check, so 2147483647.9 is accepted as 2147483647 while
  // 2147483648.0 fails.
  double d = std::trunc(v.get_double());
  // The negated form also rejects NaN, for which both comparisons are false. The check must
  // precede the cast, since converting a double outside the target's range is undefined.
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) throw pj::DecodeError("Int::from_json: overflow", path);
  return static_cast<std::int32_t>(d);
}

// A JSON number, or one of the texts "NaN", "Infinity", "-Infinity".
double read_double(const pj::value& v, const JsonPath& path) {
  // JSON has no literals for NaN and the infinities, hence the three texts below. Any other text
  // fails, even a numeric one such as "1.5".
  if (pj::is_number(v)) return pj::as_double(v);
  if (v.is_string()) {
    std::string_view s = v.get_string();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  throw pj::DecodeError("Double::from_json: expected number", path);
}

// Only an absent key gives none. A key that is present with null goes to the reader, which rejects
// it, so {"name": null} is an error and not the same as leaving name out.
template <class T, class F>
std::optional<T> optional_member(const pj::object& obj, std::string_view key, const JsonPath& path, F read) {
  if (auto* p = obj.if_contains(key)) return read(*p, extended(path, std::string(key)));
  return std::nullopt;
}

std::vector<std::string> read_string_array(const pj::value& v, const JsonPath& path) {
  if (!v.is_array()) throw pj::DecodeError(std::string(pj::kExpectedArray), path);
  std::vector<std::string> out;
  const auto& arr = v.get_array();
  // One bad element fails the whole array, and the path carries its index: ["text", 5] fails at
  // element 1.
  for (std::size_t i = 0; i < arr.size(); ++i) out.push_back(read_string(arr[i], extended(path, i)));
  return out;
}

}  // namespace

// All four prices are optional and independent, so {} is valid and an unset price stays distinct
// from zero. The values are not range-checked; negative ones pass.
CostConfig CostConfig::from_json(const pj::value& v, const JsonPath& path) {
  const auto& obj = object_or(v, path, "CostConfig::from_json: expected object");
  CostConfig c;
  c.input = optional_member<double>(obj, "input", path, read_double);
  c.output = optional_member<double>(obj, "output", path, read_double);
  c.cacheRead = optional_member<double>(obj, "cacheRead", path, read_double);
  c.cacheWrite = optional_member<double>(obj, "cacheWrite", path, read_double);
  return c;
}

ModelConfig ModelConfig::from_json(const pj::value& v, const JsonPath& path) {
  const auto& obj = object_or(v, path, "ModelConfig::from_json: expected object");
  ModelConfig m;
  auto* id = obj.if_contains("id");
  // A missing id is reported at the model's own path, as there is no member to point to; an id of
  // the wrong type is reported at the path of id itself.
  if (!id) throw pj::DecodeError("ModelConfig::from_json: missing 'id' field", path);
  m.id = read_string(*id, extended(path, std::string("id")));
  m.name = optional_member<std::string>(obj, "name", path, read_string);
  m.reasoning = optional_member<bool>(obj, "reasoning", path, read_bool);
  m.input = optional_member<std::vector<std::string>>(obj, "input", path, read_string_array);
  m.cost = optional_member<CostConfig>(
      obj, "cost", path, [](const pj::value& x, const JsonPath& p) { return CostConfig::from_json(x, p); });
  // Fractions are cut off, so 128000.9 becomes 128000. Zero and negative numbers are accepted
  // here.
  m.contextWindow = optional_member<std::int32_t>(obj, "contextWindow", path, read_int32);
  m.maxTokens = optional_member<std::int32_t>(obj, "maxTokens", path, read_int32);
  return m;
}

ProviderConfig ProviderConfig::from_json(const pj::value& v, const JsonPath& path) {
  const auto& obj = object_or(v, path, "ProviderConfig::from_json: expected object");
  ProviderConfig p;
  p.baseUrl = optional_member<std::string>(obj, "baseUrl", path, read_string);
  p.api = optional_member<std::string>(obj, "api", path, read_string);
  auto* models = obj.if_contains("models");
  // The list must be present but may be empty. A provider without models is written as "models":
  // [].
  if (!models) throw pj::DecodeError("ProviderConfig::from_json: missing 'models' field", path);
  JsonPath models_path = extended(path, std::string("models"));
  if (!models->is_array()) throw pj::DecodeError(std::string(pj::kExpectedArray), models_path);
  const auto& arr = models->get_array();
  for (std::size_t i = 0; i < arr.size(); ++i)
    p.models.push_back(ModelConfig::from_json(arr[i], extended(models_path, i)));
  p.apiKey = optional_member<std::string>(obj, "apiKey", path, read_string);
  return p;
}

// The names are compared exactly, case included. The pointer leads into the map's own entries, and
// set() may overwrite or relocate them, so use it before the next set().
const ProviderConfig* ProviderMap::find(std::string_view name) const {
  for (const auto& [n, c] : entries_)
    if (n == name) return &c;
  return nullptr;
}

// Keeps each name unique. A known name has its configuration replaced as a whole and keeps its
// position; a new one goes to the end.
void ProviderMap::set(std::string name, ProviderConfig config) {
  for (auto& [n, c] : entries_)
    if (n == name) {
      c = std::move(config);
      return;
    }
  entries_.emplace_back(std::move(name), std::move(config));
}

ProviderMap ProviderMap::from_json(const pj::value& v, const JsonPath& path) {
  const auto& obj = object_or(v, path, "Map::from_json: expected object");
  ProviderMap map;
  for (const auto& member : obj) {
    std::string key(member.key());
    // The provider's name becomes a path element, so an error deep inside a model still tells
    // which provider it belongs to.
    map.set(key, ProviderConfig::from_json(member.value(), extended(path, key)));
  }
  return map;
}

ProvidersFile ProvidersFile::from_json(const pj::value& v, const JsonPath& path) {
  const auto& obj = object_or(v, path, "ProvidersFile::from_json: expected object");
  auto* providers = obj.if_contains("providers");
  if (!providers) throw pj::DecodeError("ProvidersFile::from_json: missing 'providers' field", path);
  return ProvidersFile{ProviderMap::from_json(*providers, extended(path, std::string("providers")))};
}

// The replacement is by provider, not by field. If the target's "a" has a baseUrl and three
// models, and the source's "a" has one model and no baseUrl, the result has one model and no
// baseUrl.
void merge_providers(ProviderMap& target, const ProviderMap& source) {
  for (const auto& [name, config] : source) target.set(name, config);
}

namespace {
// The given root is first mapped to its suite root, and the file is then located below that as an
// artifact of "tarnwick". The public path functions all go through here, so they agree on the
// folder.
std::string root_artifact(std::string_view root, std::string_view relative) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(root),
                                             "tarnwick", relative);
}
}  // namespace

std::string tarnwick_root_config_path(std::string_view root) { return root_artifact(root, "tarnwick.json"); }
std::string tarnwick_root_providers_path(std::string_view root) {
  return root_artifact(root, "providers.json");
}
std::string tarnwick_root_models_path(std::string_view root) {
  return root_artifact(root, "models/models.json");
}
// Returns a list although it holds one path: the API-key lookup loops over it and stops at the
// first file that gives a key.
std::vector<std::string> tarnwick_config_paths(std::string_view root) {
  return {tarnwick_root_config_path(root)};
}
// The order counts for a caller that merges in sequence: with merge_providers, a provider named in
// both files would end up as providers.json has it.
std::vector<std::string> tarnwick_models_paths(std::string_view root) {
  return {tarnwick_root_models_path(root), tarnwick_root_providers_path(root)};
}

}  // namespace model
