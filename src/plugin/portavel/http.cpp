#include "plugin/portavel/portavel.hpp"

namespace plugin::portavel {

platform::Task<Result<std::string>> Client::get_text(std::string path) const {
  auto parts = portavel_http_parts(base_url + path);
  if (!parts.is_ok()) co_return Result<std::string>::err(parts.error());
  co_return Result<std::string>::err("client error: no HTTP client");
}

}  // namespace plugin::portavel
