#include "trelmont/conversation/kinds.hpp"

namespace trelmont::conversation {

std::string normalized_product_id(std::string_view product_id) {
  constexpr std::string_view space = " \t\n\r";
  auto first = product_id.find_first_not_of(space);
  if (first == std::string_view::npos) return "hollin";
  return std::string(product_id.substr(first, product_id.find_last_not_of(space) - first + 1));
}

std::string conversation_kind(std::string_view product_id) {
  return normalized_product_id(product_id) + "-conversation";
}

std::string turn_kind(std::string_view product_id) {
  return normalized_product_id(product_id) + "-conversation-turn";
}

std::string approval_event_kind(std::string_view decision) {
  if (decision == "approved") return "tool.approval_approved";
  if (decision == "rejected") return "tool.approval_rejected";
  return "tool.approval_requested";
}

}  // namespace trelmont::conversation
