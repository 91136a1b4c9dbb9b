// Models of the suite's local model gateway: a selector resolves when the gateway's live catalogue lists it.

#include "model/loader.hpp"
#include "model/logger.hpp"
#include "plugin/portavel/portavel.hpp"

namespace model {

Model model_from_portavel_catalog(std::string base_url, const plugin::portavel::PortavelModel& entry) {
  return Model::make({.api_key = "",
                      .base_url = std::move(base_url),
                      .name = entry.id,
                      .safe_zone_tokens = entry.context_window.value_or(128000),
                      .model_type = Type{SaaS::OpenAI},
                      .description = "Routed through the active Portavel service"});
}

platform::Task<std::optional<Model>> Loader::load_portavel_model(std::string selector) {
  namespace pv = plugin::portavel;
  std::optional<pv::Client> client =
      co_await pv::discover_from_suite_status_for_workspace_root(workspace_root_);
  if (!client) {
    if (auto url = co_await pv::portavel_status_base_url_for_workspace_root(workspace_root_);
        url && !pv::is_loopback_base_url(*url))
      co_await log(LogLevel::Warn, "Portavel base URL '" + pv::url_without_userinfo(*url) +
                                       "' in suite status " + pv::gateway_refusal(*url) + "; ignoring it");
    co_await log(LogLevel::Warn,
                 "Portavel suite status unavailable for model lookup from '" + workspace_root_ + "'");
    co_return std::nullopt;
  }
  auto catalog = co_await client->model_catalog();
  if (!catalog.is_ok()) {
    co_await log(LogLevel::Warn, "Portavel live model catalog unavailable at '" +
                                     pv::url_without_userinfo(client->base_url) + "': " + catalog.error() +
                                     "; refusing stale suite-status model selection");
    co_return std::nullopt;
  }
  for (const auto& entry : catalog.value()) {
    if (entry.id != selector) continue;
    co_await log(LogLevel::Info, "Loaded model '" + selector + "' from active Portavel catalog");
    co_return model_from_portavel_catalog(client->base_url + "/brackwell/v1", entry);
  }
  co_return std::nullopt;
}

}  // namespace model
