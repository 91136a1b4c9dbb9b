#pragma once
// Where an OpenAI-compatible request goes: the suite's local model gateway when one is registered (without
// the provider's key), else the model's own base URL.

#include <optional>
#include <string>
#include <string_view>

#include "model/model.hpp"
#include "transport/http.hpp"

namespace transport {

struct OpenAiChatRoute {
  std::string url;
  HeaderList headers;
  bool via_portavel = false;
};

OpenAiChatRoute openai_chat_route_for_model(const model::Model& model,
                                            const std::optional<std::string>& gateway_chat_url);
HeaderList openai_direct_chat_headers(std::string_view api_key);
HeaderList tarnwick_portavel_chat_headers();

}  // namespace transport
