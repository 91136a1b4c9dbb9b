#include "onboarding/config.hpp"

#include "model/file_fault.hpp"
#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"
#include "trelmont/rand/rand.hpp"

namespace onboarding {

namespace json = platform::json;
using platform::Task;

std::string trim(const std::string& text) { return platform::utf::trimmed(text); }

std::string preferred_config_path(const std::string& dir) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(dir),
                                             "tarnwick", "tarnwick.json");
}

std::vector<std::string> config_candidates(const std::string& home, const std::string& cwd) {
  std::vector<std::string> out{preferred_config_path(cwd)};
  if (home != cwd) out.push_back(preferred_config_path(home));
  return out;
}

// The same texts and the same once-per-file report as the model loader's readers of these files.
std::string config_parse_fault(const json::ParseError& error, std::string_view text) {
  return model::json_parse_fault(error, text);
}

void report_config_fault(const ConfigFault& fault) { model::report_file_fault(fault.path, fault.text); }

Task<std::optional<Json>> read_config_file(std::string path, std::optional<ConfigFault>* fault) {
  model::ConfigDocument read = co_await model::read_config_document(path);
  std::optional<ConfigFault> found;
  if (read.fault) found = ConfigFault{path, std::move(*read.fault)};
  if (found) report_config_fault(*found);
  if (fault != nullptr) *fault = std::move(found);
  co_return std::move(read.doc);
}

Task<LoadedConfig> load_config(std::string home, std::string cwd) {
  LoadedConfig out;
  for (const auto& path : config_candidates(home, cwd)) {
    std::optional<ConfigFault> fault;
    auto value = co_await read_config_file(path, &fault);
    if (fault) out.faults.push_back(std::move(*fault));
    if (value) {
      out.path = path;
      out.value = std::move(value);
      co_return out;
    }
  }
  out.path = preferred_config_path(home);
  co_return out;
}

std::string generate_gateway_token() {
  auto bytes = trelmont::rand::bytes(24);
  return platform::digest::base64_encode(std::string(bytes.begin(), bytes.end()));
}

Json default_config(const std::string& workspace_dir, const std::string& cwd) {
  return default_config(workspace_dir, std::optional<std::string>(cwd), generate_gateway_token());
}

Json default_config(const std::string& workspace_dir, const std::optional<std::string>& cwd,
                    const std::string& gateway_token) {
  json::object defaults;
  defaults["model"] = json::object{{"primary", ""}};
  // A path is bytes and JSON is text: a path that is not UTF-8 is never written as another (replaced) one. A
  // cwd that is not UTF-8 is left out (the folder the agent is started in applies); the workspace beneath
  // such a home is written as "~/..." (~ being the home it is read with).
  if (cwd && platform::utf::is_valid(*cwd)) defaults["cwd"] = *cwd;
  const std::string workspace = trelmont::ostrane::product_artifact(
      trelmont::ostrane::suite_root_for_workspace_root(workspace_dir), "tarnwick", "workspace");
  defaults["workspace"] = platform::utf::is_valid(workspace) || !workspace.starts_with(workspace_dir + "/")
                              ? trelmont::fsx::as_text(workspace)
                              : "~" + workspace.substr(workspace_dir.size());
  json::object commands;
  commands["native"] = "auto";
  commands["nativeSkills"] = "auto";
  commands["restart"] = true;
  commands["ownerDisplay"] = "raw";
  json::object auth;
  auth["mode"] = "token";
  auth["token"] = gateway_token;
  json::object gateway;
  gateway["port"] = 18123;
  gateway["auth"] = std::move(auth);
  json::object root;
  root["models"] = json::object{{"providers", json::object()}};
  root["agents"] = json::object{{"defaults", std::move(defaults)}};
  root["commands"] = std::move(commands);
  root["session"] = json::object{{"dmScope", "per-channel-peer"}};
  root["gateway"] = std::move(gateway);
  root["plugins"] = json::object{{"entries", json::object()}};
  return root;
}

json::object json_object_copy(const Json& value) {
  if (const auto* o = value.if_object()) return *o;
  return {};
}

Json json_set_path(const Json& root, const std::vector<std::string>& path, const Json& value) {
  if (path.empty()) return value;
  json::object copy = json_object_copy(root);
  std::vector<std::string> rest(path.begin() + 1, path.end());
  if (auto* member = copy.if_contains(path[0])) {
    *member = json_set_path(*member, rest, value);
  } else {
    copy[path[0]] = json_set_path(json::object(), rest, value);
  }
  return copy;
}

std::optional<std::string> json_string_field(const Json& value, const std::string& key) {
  const auto* o = value.if_object();
  if (!o) return std::nullopt;
  const auto* m = o->if_contains(key);
  if (!m || !m->is_string()) return std::nullopt;
  std::string t = trim(std::string(m->get_string()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<bool> json_bool_field(const Json& value, const std::string& key) {
  const auto* o = value.if_object();
  if (!o) return std::nullopt;
  const auto* m = o->if_contains(key);
  if (!m || !m->is_bool()) return std::nullopt;
  return m->get_bool();
}

Json merge_missing(const Json& existing, const Json& templ) {
  const auto* e = existing.if_object();
  const auto* t = templ.if_object();
  if (!e || !t) return existing;
  json::object out;
  for (const auto& kv : *t) {
    if (const auto* have = e->if_contains(kv.key()))
      out[kv.key()] = merge_missing(*have, kv.value());
    else
      out[kv.key()] = kv.value();
  }
  for (const auto& kv : *e)
    if (!out.contains(kv.key())) out[kv.key()] = kv.value();
  return out;
}

std::vector<std::string> collect_preserved_keys(const Json& existing, const Json& templ,
                                                const std::string& prefix) {
  std::vector<std::string> out;
  const auto* e = existing.if_object();
  const auto* t = templ.if_object();
  if (!e || !t) return out;
  for (const auto& kv : *e) {
    std::string key(kv.key());
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (const auto* tm = t->if_contains(key)) {
      auto inner = collect_preserved_keys(kv.value(), *tm, path);
      out.insert(out.end(), inner.begin(), inner.end());
    } else {
      out.push_back(path);
    }
  }
  return out;
}

namespace {

// The text of `config` in the layout of `existing`, the file's bytes it replaces (none for a new file): a
// file that holds its JSON on one line (a hand-written one-liner) is written back on one line, any other as
// 2-space JSON, and a file that ended with a line feed ends with one again. So a change of one value is a
// change of that value's line, not of the whole file.
std::string config_bytes(const Json& config, const std::optional<std::string>& existing) {
  if (!existing) return json::write_pretty(config);
  const std::string_view text = platform::utf::without_byte_order_mark(*existing);
  const std::string_view body = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
  std::string bytes =
      body.find('\n') == std::string_view::npos ? json::write(config) : json::write_pretty(config);
  if (text.ends_with('\n')) bytes += '\n';
  return bytes;
}

}  // namespace

Task<void> write_config(std::string path, Json config) {
  // What is at the path is read first, a link that leads nowhere included: a file that cannot be used is
  // never replaced. Its fault has been said once on standard error (report_file_fault: whichever reader met
  // it first, with its path and fix), so the failure does not name the file again.
  model::ConfigDocument read = co_await model::read_config_document(path);
  if (read.fault) {
    model::report_file_fault(path, *read.fault);
    throw platform::Failure(std::string(trelmont::pathx::basename(path)) +
                            " was left unchanged; fix it as said above, then run the command again");
  }
  const std::string bytes =
      config_bytes(config, read.doc ? std::optional<std::string>(std::move(read.text)) : std::nullopt);
  // A file kept as the user's own link (a dotfiles checkout's, as GNU stow links it) is written where the
  // link leads, the link kept.
  if (co_await platform::run_blocking(
          [&] { return trelmont::fsx::replace_home_link_target_now(path, bytes, 0600); }))
    co_return;
  // The folders on the way are made each beneath the one above it, never following a link, and checked to
  // be the user's: in a home others may add names to (a sticky one, as a service account may have), a link
  // or a folder planted there meanwhile is refused (RefusedEntry) and nothing is written into it.
  co_await platform::run_blocking(
      [&] { (void)trelmont::fsx::make_state_folders(trelmont::pathx::dirname(path)); });
  co_await trelmont::fsx::write_state_credential_file(path, bytes);
}

}  // namespace onboarding
