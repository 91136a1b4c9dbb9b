/*
 * Pairs each chat URL with the headers that belong to it, so the bearer key is added on the branch
 * that posts to the model's own base URL and left out on the gateway branch.
 */
#include "transport/openai_route.hpp"

namespace transport {

HeaderList openai_direct_chat_headers(std::string_view api_key) {
  return {{"Authorization", "Bearer " + std::string(api_key)},
          {"Content-Type", "application/json"},
          {"Connection", "close"},
          {"User-Agent", "tarnwick"}};
}

HeaderList tarnwick_portavel_chat_headers() {
  return {{"Content-Type", "application/json"}, {"Connection", "close"}, {"User-Agent", "tarnwick"}};
}

OpenAiChatRoute openai_chat_route_for_model(const model::Model& model,
                                            const std::optional<std::string>& gateway_chat_url) {
  if (gateway_chat_url) return {*gateway_chat_url, tarnwick_portavel_chat_headers(), true};
  // A base URL containing /brackwell/v1 sets the flag and still sends the key.
  return {model.base_url + "/chat/completions", openai_direct_chat_headers(model.api_key),
          model.base_url.find("/brackwell/v1") != std::string::npos};
}

}  // namespace transport
