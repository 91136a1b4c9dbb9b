#include "plugin/portavel/portavel.hpp"

#include <cmath>

#include "platform/error.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace plugin::portavel {

namespace pj = platform::json;

namespace {

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string current_root() {
  try {
    return trelmont::os::cwd();
  } catch (const std::exception&) {
    return ".";
  }
}

}  // namespace

platform::Task<std::optional<std::string>> portavel_status_base_url_for_workspace_root(
    std::string workspace_root) {
  std::string text;
  try {
    text = trelmont::fsx::as_text(co_await trelmont::fsx::read_record_file(
        portavel_suite_status_path_for_workspace_root(workspace_root),
        trelmont::fsx::bounds::kSettingsFileBytes));
  } catch (const platform::Error&) {
    text.clear();
  }
  if (text.empty()) co_return std::nullopt;
  pj::value doc;
  try {
    doc = pj::parse(text);
  } catch (const platform::Error&) {
    doc = nullptr;
  }
  co_return portavel_base_url_from_status(doc);
}

std::optional<std::string> portavel_json_string_field(const pj::object& obj, std::string_view key) {
  auto* v = obj.if_contains(key);
  if (!v || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::int32_t> portavel_json_int_field(const pj::object& obj, std::string_view key) {
  auto* v = obj.if_contains(key);
  if (!v || !pj::is_number(*v)) return std::nullopt;
  if (v->is_int64()) {
    auto i = v->get_int64();
    if (i >= INT32_MAX) return INT32_MAX;
    if (i <= INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(i);
  }
  if (v->is_uint64())
    return v->get_uint64() >= static_cast<std::uint64_t>(INT32_MAX)
               ? INT32_MAX
               : static_cast<std::int32_t>(v->get_uint64());
  return pj::to_int32(v->get_double());
}

std::optional<double> portavel_json_double_field(const pj::object& obj, std::string_view key) {
  auto* v = obj.if_contains(key);
  if (!v || !pj::is_number(*v)) return std::nullopt;
  return pj::as_double(*v);
}

bool portavel_status_contract_valid(const pj::object& status) {
  return portavel_json_string_field(status, "contract") == "ostrane.status.v2" &&
         portavel_json_string_field(status, "service") == "portavel";
}

bool portavel_manifest_contract_valid(const pj::object& manifest) {
  return portavel_json_string_field(manifest, "contract") == "ostrane.service.v1" &&
         portavel_json_string_field(manifest, "service") == "portavel";
}

std::optional<std::string> portavel_base_url_from_status(const pj::value& status) {
  if (!status.is_object()) return std::nullopt;
  const auto& obj = status.get_object();
  if (!portavel_status_contract_valid(obj)) return std::nullopt;
  auto* manifest = obj.if_contains("manifest");
  if (!manifest || !manifest->is_object()) return std::nullopt;
  if (!portavel_manifest_contract_valid(manifest->get_object())) return std::nullopt;
  return portavel_json_string_field(manifest->get_object(), "baseUrl");
}

std::string portavel_suite_status_path_for_workspace_root(std::string_view workspace_root) {
  return trelmont::pathx::join(
      trelmont::ostrane::state_dir(trelmont::ostrane::suite_root_for_workspace_root(workspace_root)),
      "suite-status.json");
}

std::string url_without_userinfo(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

bool is_loopback_base_url(std::string_view base_url) {
  auto parts = portavel_http_parts(base_url);
  if (!parts.is_ok()) return false;
  std::string_view origin = parts.value().first;
  std::string_view scheme = origin.substr(0, origin.find("://"));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = origin.substr(origin.find("://") + 3);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
    return host == "::1";
  }
  host = authority.substr(0, authority.find(':'));
  if (host == "localhost") return true;
  // 127.0.0.0/8 in dotted-quad form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  std::size_t digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

std::string gateway_refusal(std::string_view base_url) {
  if (is_loopback_base_url(base_url)) return {};
  if (is_loopback_base_url(url_without_userinfo(base_url))) return "carries user information";
  return "is not a loopback address";
}

platform::Task<std::optional<Client>> discover_from_suite_status_for_workspace_root(
    std::string workspace_root) {
  auto url = co_await portavel_status_base_url_for_workspace_root(std::move(workspace_root));
  // Requests carry no credentials, but a gateway off this host would receive every prompt: only loopback.
  if (!url || !is_loopback_base_url(*url)) co_return std::nullopt;
  co_return Client{*url};
}

platform::Task<std::optional<Client>> discover_from_suite_status() {
  co_return co_await discover_from_suite_status_for_workspace_root(current_root());
}

platform::Task<Client> discover() {
  auto found = co_await discover_from_suite_status();
  co_return found ? *found : Client{std::string(kDefaultBaseUrl)};
}

Result<std::pair<std::string, std::string>> portavel_http_parts(std::string_view url) {
  using R = Result<std::pair<std::string, std::string>>;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return R::err("invalid URL: missing scheme");
  std::size_t start = sep + 3;
  auto slash = url.find('/', start);
  std::string_view authority =
      url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
  if (authority.empty()) return R::err("invalid URL: missing authority");
  std::string origin(url.substr(0, start + authority.size()));
  std::string path = slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));
  return R::ok({std::move(origin), std::move(path)});
}

Result<PortavelModel> PortavelModel::from_json(const pj::value& v) {
  if (!v.is_object()) return Result<PortavelModel>::err("portavel model entry is not an object");
  const auto& obj = v.get_object();
  std::optional<std::string> id = portavel_json_string_field(obj, "id");
  if (!id) id = portavel_json_string_field(obj, "slug");
  if (!id) id = portavel_json_string_field(obj, "name");
  if (!id) return Result<PortavelModel>::err("portavel model entry has no id");
  return Result<PortavelModel>::ok(PortavelModel{*id, portavel_json_string_field(obj, "owned_by"),
                                                 portavel_json_int_field(obj, "context_window")});
}

Result<std::vector<PortavelModel>> portavel_models_from_json(const pj::value& response) {
  using R = Result<std::vector<PortavelModel>>;
  std::vector<const pj::value*> entries;
  if (response.is_array()) {
    for (const auto& e : response.get_array()) entries.push_back(&e);
  } else if (!response.is_object()) {
    return R::err("portavel models response is not an object or array");
  } else if (auto* models = response.get_object().if_contains("models")) {
    if (models->is_object()) {
      for (const auto& member : models->get_object()) entries.push_back(&member.value());
    } else if (models->is_array()) {
      for (const auto& e : models->get_array()) entries.push_back(&e);
    } else {
      return R::err("portavel models field is not an array or object");
    }
  } else if (auto* data = response.get_object().if_contains("data")) {
    if (!data->is_array()) return R::err("portavel data field is not an array");
    for (const auto& e : data->get_array()) entries.push_back(&e);
  } else {
    return R::err("portavel models response has no models");
  }
  std::vector<PortavelModel> out;
  out.reserve(entries.size());
  for (const pj::value* e : entries) {
    auto m = PortavelModel::from_json(*e);
    if (!m.is_ok()) return R::err(m.error());
    out.push_back(std::move(m.value()));
  }
  return R::ok(std::move(out));
}

platform::Task<Result<pj::value>> Client::get(std::string path) const {
  auto text = co_await get_text(std::move(path));
  if (!text.is_ok()) co_return Result<pj::value>::err(text.error());
  try {
    co_return Result<pj::value>::ok(pj::parse(text.value()));
  } catch (const platform::Error&) {
    co_return Result<pj::value>::err("parse error");
  }
}

platform::Task<Result<pj::value>> Client::health() const { co_return co_await get("/health"); }
platform::Task<Result<pj::value>> Client::models() const { co_return co_await get("/v1/models"); }

platform::Task<Result<std::vector<PortavelModel>>> Client::model_catalog() const {
  auto body = co_await get("/v1/models");
  if (!body.is_ok()) co_return Result<std::vector<PortavelModel>>::err(body.error());
  co_return portavel_models_from_json(body.value());
}

}  // namespace plugin::portavel
