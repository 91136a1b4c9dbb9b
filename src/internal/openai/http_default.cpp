#include "internal/openai/http.hpp"

#include "platform/error.hpp"

namespace internal::openai {

// Stand-in until the platform HTTP client is part of the build.
Connector default_connector() {
  return [](HttpCall) -> platform::Task<std::unique_ptr<HttpReply>> {
    throw platform::PlatformError("HTTP client not available");
    co_return nullptr;
  };
}

}  // namespace internal::openai
