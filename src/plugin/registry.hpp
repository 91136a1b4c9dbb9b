#pragma once
// The plugin registry: what the product configuration declares under "plugins" ("entries" switches plugins on
// or off, "installs" says where and in which version they are installed), one record per plugin with a status
// saying whether an enabled plugin is present on disk. It loads no plugin code and writes nothing.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace plugin {

struct PluginRecord {
  std::string id;
  bool enabled = true;
  std::string status;  // "enabled", "disabled" or "missing_install"
  std::optional<std::string> source;
  std::optional<std::string> spec;
  std::optional<std::string> version;
  std::optional<std::string> install_path;
  platform::json::value metadata;

  platform::json::value to_json() const;
};

// Plugin id to record, in insertion order.
using PluginMap = std::vector<std::pair<std::string, PluginRecord>>;

class PluginRuntime {
 public:
  static platform::Task<std::shared_ptr<PluginRuntime>> create(std::string home, std::string cwd);
  PluginRuntime(std::string home, std::string cwd) : home_(std::move(home)), cwd_(std::move(cwd)) {}

  // Re-reads the configuration. Until it is done, list and get answer the records of the previous load.
  platform::Task<void> load();
  // All records sorted by id (shorter ids first, then by UTF-16 code units).
  std::vector<PluginRecord> list() const;
  std::optional<PluginRecord> get(std::string_view id) const;

  const std::string& home() const { return home_; }
  const std::string& cwd() const { return cwd_; }

 private:
  std::string home_;
  std::string cwd_;
  std::shared_ptr<const PluginMap> plugins_ = std::make_shared<const PluginMap>();
};

std::vector<std::string> config_paths(std::string_view home, std::string_view cwd);
std::string preferred_config_path(std::string_view dir);
platform::Task<std::optional<platform::json::value>> load_plugin_config(std::string home, std::string cwd);
platform::Task<PluginMap> load_plugins_from_config(const platform::json::value& config);
platform::json::object plugin_entries_map(const platform::json::value& config);
platform::json::object plugin_installs_map(const platform::json::value& config);
bool plugin_enabled(const platform::json::value* entry);
std::optional<std::string> plugin_string(const platform::json::value* value, std::string_view key);
platform::Task<std::string> plugin_status(bool enabled, std::optional<std::string> install_path);

}  // namespace plugin
