/*
 * Turns the "plugins" section of the product configuration into plugin records. The home file is
 * read first and the working directory's second, and the last one that parses supplies the whole
 * configuration. Its entries and installs are then joined by id, and the disk is checked for each
 * enabled plugin with an install path. PluginRuntime keeps the result as an immutable map that
 * load replaces and that list and get copy from. Configuration parts of the wrong shape count as
 * absent rather than as errors.
 */
#include "plugin/registry.hpp"

#include <algorithm>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/ostrane/layout.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace plugin {

namespace pj = platform::json;

namespace {

std::optional<std::string> field(const std::optional<pj::value>& v, std::string_view key) {
  return plugin_string(v ? &*v : nullptr, key);
}

// The array keeps an absent value apart from a configured null: absent gives null, a configured
// null gives [null].
pj::value one_element_or_null(const pj::value* v) {
  if (!v) return nullptr;
  pj::array arr;
  arr.push_back(*v);
  return arr;
}

// A missing or wrongly typed step gives an empty object, so "entries":[] means no entries and
// leaves "installs" usable.
pj::object member_object(const pj::value& config, std::string_view key) {
  if (!config.is_object()) return {};
  auto* plugins = config.get_object().if_contains("plugins");
  if (!plugins || !plugins->is_object()) return {};
  auto* member = plugins->get_object().if_contains(key);
  if (!member || !member->is_object()) return {};
  return member->get_object();
}

}  // namespace

pj::value PluginRecord::to_json() const {
  pj::object o;
  o["id"] = id;
  o["enabled"] = enabled;
  o["status"] = status;
  if (source) o["source"] = *source;
  if (spec) o["spec"] = *spec;
  if (version) o["version"] = *version;
  if (install_path) o["install_path"] = *install_path;
  o["metadata"] = metadata;
  return o;
}

// The path hangs off the suite root, so /h and its book directory /h/books/b lead to the same
// file.
std::string preferred_config_path(std::string_view dir) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(dir),
                                             "tarnwick", "tarnwick.json");
}

// Home comes first because load_plugin_config lets a later file win. The directories are compared
// as text, so two directories of one suite list the same file twice.
std::vector<std::string> config_paths(std::string_view home, std::string_view cwd) {
  std::vector<std::string> paths{preferred_config_path(home)};
  if (cwd != home) paths.push_back(preferred_config_path(cwd));
  return paths;
}

platform::Task<std::optional<pj::value>> load_plugin_config(std::string home, std::string cwd) {
  std::optional<pj::value> doc;
  for (const std::string& path : config_paths(home, cwd)) {
    bool present = false;
    try {
      present = co_await trelmont::fsx::exists(path);
    } catch (const platform::Error&) {
      present = false;
    }
    if (!present) continue;
    // JSON text is UTF-8: a settings file whose bytes are not is passed over as one that does not parse.
    try {
      // A later document replaces the earlier one whole, without merging: a project file holding
      // only {"other":1} hides the plugins of the home file. When the read or the parse throws,
      // the assignment does not happen.
      doc = pj::parse_settings(
          co_await trelmont::fsx::read_product_file(path, trelmont::fsx::bounds::kSettingsFileBytes));
    } catch (const platform::Error&) {
      // An unreadable or unparsable file is skipped; an earlier document stays in force.
    }
  }
  co_return doc;
}

pj::object plugin_entries_map(const pj::value& config) { return member_object(config, "entries"); }
pj::object plugin_installs_map(const pj::value& config) { return member_object(config, "installs"); }

// Only a boolean false disables a plugin. A missing entry, an entry that is not an object and the
// text "false" all leave it enabled.
bool plugin_enabled(const pj::value* entry) {
  if (!entry || !entry->is_object()) return true;
  auto* enabled = entry->get_object().if_contains("enabled");
  return !(enabled && enabled->is_bool() && !enabled->get_bool());
}

std::optional<std::string> plugin_string(const pj::value* value, std::string_view key) {
  if (!value || !value->is_object()) return std::nullopt;
  auto* member = value->get_object().if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  std::string_view s = member->get_string();
  constexpr std::string_view kBlanks = " \t\r\n";
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return std::nullopt;
  // For " npm " the first non-blank is at 1 and the last at 3, so 3 - 1 + 1 = 3 characters are
  // kept.
  return std::string(s.substr(b, s.find_last_not_of(kBlanks) - b + 1));
}

platform::Task<std::string> plugin_status(bool enabled, std::optional<std::string> install_path) {
  // Disabled is decided before the path is looked at, so a disabled plugin never reports a missing
  // install.
  if (!enabled) co_return "disabled";
  if (!install_path) co_return "missing_install";
  bool present = false;
  try {
    present = co_await trelmont::fsx::exists(*install_path);
  } catch (const platform::Error&) {
    present = false;
  }
  co_return present ? "enabled" : "missing_install";
}

platform::Task<PluginMap> load_plugins_from_config(const pj::value& config) {
  pj::object entries = plugin_entries_map(config);
  pj::object installs = plugin_installs_map(config);
  std::vector<std::string> ids;
  for (const auto& m : entries) ids.emplace_back(m.key());
  // Ids already taken from the entries are skipped, so a plugin named in both sections gets one
  // record: entries b, aa and installs aa, a give b, aa, a.
  for (const auto& m : installs)
    if (!entries.contains(m.key())) ids.emplace_back(m.key());

  PluginMap map;
  for (const std::string& id : ids) {
    std::optional<pj::value> entry, install;
    if (auto* e = entries.if_contains(id)) entry = *e;
    if (auto* i = installs.if_contains(id)) install = *i;
    PluginRecord r;
    r.id = id;
    r.enabled = plugin_enabled(entry ? &*entry : nullptr);
    r.install_path = field(install, "installPath");
    r.status = co_await plugin_status(r.enabled, r.install_path);
    r.source = field(install, "source");
    r.spec = field(install, "spec");
    r.version = field(install, "resolvedVersion");
    // A blank resolvedVersion reads as absent, so "  " with version "1.2.0" gives 1.2.0.
    if (!r.version) r.version = field(install, "version");
    pj::object meta;
    meta["entry"] = one_element_or_null(entry ? &*entry : nullptr);
    meta["install"] = one_element_or_null(install ? &*install : nullptr);
    r.metadata = std::move(meta);
    map.emplace_back(id, std::move(r));
  }
  co_return map;
}

// A constructor cannot await, so the first load happens here; a runtime constructed directly lists
// nothing until load has run.
platform::Task<std::shared_ptr<PluginRuntime>> PluginRuntime::create(std::string home, std::string cwd) {
  auto runtime = std::make_shared<PluginRuntime>(std::move(home), std::move(cwd));
  co_await runtime->load();
  co_return runtime;
}

platform::Task<void> PluginRuntime::load() {
  // The new records are built aside and swapped in whole, so a list during the reload sees the previous load.
  auto config = co_await load_plugin_config(home_, cwd_);
  // With no usable file, a reload drops the earlier records instead of keeping them.
  if (!config) {
    plugins_ = std::make_shared<const PluginMap>();
    co_return;
  }
  plugins_ = std::make_shared<const PluginMap>(co_await load_plugins_from_config(*config));
}

std::vector<PluginRecord> PluginRuntime::list() const {
  std::vector<PluginRecord> out;
  for (const auto& [id, r] : *plugins_) out.push_back(r);
  std::sort(out.begin(), out.end(), [](const PluginRecord& a, const PluginRecord& b) {
    // Length is compared before content, so "b" precedes "aa", and "B" precedes "a" by code unit.
    auto la = platform::utf::utf16_length(a.id), lb = platform::utf::utf16_length(b.id);
    if (la != lb) return la < lb;
    return platform::utf::compare_utf16(a.id, b.id) < 0;
  });
  return out;
}

std::optional<PluginRecord> PluginRuntime::get(std::string_view id) const {
  for (const auto& [rid, r] : *plugins_)
    if (rid == id) return r;
  return std::nullopt;
}

}  // namespace plugin
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
