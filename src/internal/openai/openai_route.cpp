#include "internal/openai/openai_route.hpp"

#include <cctype>

#include "internal/openai/uri.hpp"

namespace internal::openai {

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
  return {model.base_url + "/chat/completions", openai_direct_chat_headers(model.api_key),
          model.base_url.find("/brackwell/v1") != std::string::npos};
}

namespace {

bool is_ipv4_loopback(std::string_view host) {
  // Four decimal octets, the first 127.
  int parts = 0;
  std::size_t i = 0;
  std::string first;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    auto part = host.substr(i, j - i);
    if (part.empty() || part.size() > 3) return false;
    for (char c : part)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0) first = std::string(part);
    ++parts;
    i = j + 1;
    if (j == host.size()) break;
  }
  return parts == 4 && first == "127";
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  Uri u;
  try {
    u = Uri::parse(url);
  } catch (const std::exception&) {
    return false;
  }
  std::string_view authority = u.authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) return false;  // no credentials in a gateway URL
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
    return host == "[::1]";
  }
  if (auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  std::string lower;
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "localhost" || is_ipv4_loopback(lower);
}

}  // namespace internal::openai
