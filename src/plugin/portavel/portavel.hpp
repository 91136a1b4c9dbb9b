#pragma once
// The suite's local model gateway: discovery through the suite status file, a small GET client bound to the
// gateway's base URL that reports failures as error texts, and tolerant readers of its model catalogue.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace plugin::portavel {

// Either a value or an error text.
template <class T>
class Result {
 public:
  static Result ok(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result err(std::string text) { return Result(std::in_place_index<1>, std::move(text)); }
  bool is_ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  template <std::size_t I, class U>
  Result(std::in_place_index_t<I> i, U&& u) : v_(i, std::forward<U>(u)) {}
  std::variant<T, std::string> v_;
};

// The deadline of every gateway request as a whole (connecting, the answer, the whole body), so a silent or
// dripping listener cannot hang a model lookup.
inline constexpr std::int64_t kRequestTimeoutMs = 3000;

struct PortavelModel {
  std::string id;
  std::optional<std::string> owned_by;
  std::optional<std::int32_t> context_window;

  static Result<PortavelModel> from_json(const platform::json::value& v);
  friend bool operator==(const PortavelModel&, const PortavelModel&) = default;
};

struct Client {
  std::string base_url;  // as found: not trimmed, no trailing "/" removed

  // GET base_url + path: the body text, or an error text.
  platform::Task<Result<std::string>> get_text(std::string path) const;
  // get_text, then the body parsed as JSON ("parse error" when it is not).
  platform::Task<Result<platform::json::value>> get(std::string path) const;
  platform::Task<Result<platform::json::value>> health() const;
  platform::Task<Result<platform::json::value>> models() const;
  platform::Task<Result<std::vector<PortavelModel>>> model_catalog() const;
};

inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:15721";

// A client for the current directory's suite gateway, or for the default base URL.
platform::Task<Client> discover();
// The same lookup without a default.
platform::Task<std::optional<Client>> discover_from_suite_status();
platform::Task<std::optional<Client>> discover_from_suite_status_for_workspace_root(
    std::string workspace_root);
// The base URL the workspace's suite status names, whatever its host (discovery accepts only loopback hosts).
platform::Task<std::optional<std::string>> portavel_status_base_url_for_workspace_root(
    std::string workspace_root);

std::string portavel_suite_status_path_for_workspace_root(std::string_view workspace_root);
std::optional<std::string> portavel_base_url_from_status(const platform::json::value& status);
bool portavel_status_contract_valid(const platform::json::object& status);
bool portavel_manifest_contract_valid(const platform::json::object& manifest);

// Splits a URL into (origin, path).
Result<std::pair<std::string, std::string>> portavel_http_parts(std::string_view url);
Result<std::vector<PortavelModel>> portavel_models_from_json(const platform::json::value& response);

// Field readers: a text field counts only when it is a string holding a non-blank character (kept as stored).
std::optional<std::string> portavel_json_string_field(const platform::json::object& obj,
                                                      std::string_view key);
std::optional<std::int32_t> portavel_json_int_field(const platform::json::object& obj, std::string_view key);
std::optional<double> portavel_json_double_field(const platform::json::object& obj, std::string_view key);

// Whether a base URL names a loopback host (127.0.0.0/8, ::1, localhost) and carries no user information; the
// suite status's address is used only then.
bool is_loopback_base_url(std::string_view base_url);
// Why a suite status's base URL is not used, judged by its host alone: "carries user information" when the
// host is a loopback host but the URL has user information, "is not a loopback address" otherwise (and the
// empty text for a URL that is used).
std::string gateway_refusal(std::string_view base_url);
// The URL with the user information of its authority removed ("http://user:pw@h:1/p" gives "http://h:1/p"),
// for log records and error texts; a URL without it is returned unchanged.
std::string url_without_userinfo(std::string_view url);

}  // namespace plugin::portavel
